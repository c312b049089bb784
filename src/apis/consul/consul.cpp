/*
 * Turns the registry routes into calls on the item and alarm functions. Each handler keeps the
 * shared Configer and begins a Resp answer. It then fills a request struct from the JSON body, or
 * collects the repeated form values, and writes one Resp per item in input order. A body that
 * fails to decode is only logged, so whatever was filled is still registered, and an empty list
 * writes no Resp line at all.
 */
#include "apis/consul/consul.h"

#include "common/log.h"
#include "common/resp.h"
#include "methods/consulmethod/consulalarm.h"
#include "methods/consulmethod/consulitem.h"
#include "methods/consulmethod/form.h"
#include "methods/consulmethod/records.h"

namespace opsgate {

namespace {

// A body that does not decode is logged; what it filled is still used.
void LogDecodeError(const Error& error) {
  // An unset Error means the decode succeeded, so nothing is logged.
  if (error) LogLine(*error);
}

}  // namespace

// The lambda holds its own copy of the shared_ptr, so the Configer lives at least as long as this
// handler.
HttpHandler RegisteredItem(std::shared_ptr<Configer> config) {
  return [config](const HttpRequest& req, HttpResponse& res) {
    BeginRespAnswer(res);
    Registration_nformation item;
    LogDecodeError(DecodeRegistration(req.body, &item));
    WriteResp(res, ConsulregisterItem(*config, item));
  };
}

HttpHandler RegisteredItems(std::shared_ptr<Configer> config) {
  return [config](const HttpRequest& req, HttpResponse& res) {
    BeginRespAnswer(res);
    Registration_nformations items;
    LogDecodeError(DecodeRegistrations(req.body, &items));
    // When Values is empty, because of an empty array or a failed decode, the answer is begun but
    // carries no Resp line.
    for (const auto& item : items.Values) WriteResp(res, ConsulregisterItem(*config, item));
  };
}

HttpHandler DownlineItemsget(std::shared_ptr<Configer> config) {
  return [config](const HttpRequest& req, HttpResponse& res) {
    BeginRespAnswer(res);
    // With no "itemid" form value the loop runs zero times; three values give three Resp lines in
    // the order they were sent.
    for (const auto& id : FormValues(req, "itemid")) WriteResp(res, ConsuldownlineItem(*config, id));
  };
}

HttpHandler DownlineItemspost(std::shared_ptr<Configer> config) {
  return [config](const HttpRequest& req, HttpResponse& res) {
    BeginRespAnswer(res);
    Ddownline_nformations ids;
    LogDecodeError(DecodeDownlines(req.body, &ids));
    for (const auto& id : ids.Itemids) WriteResp(res, ConsuldownlineItem(*config, id));
  };
}

HttpHandler RegisteredAlarm(std::shared_ptr<Configer> config) {
  return [config](const HttpRequest& req, HttpResponse& res) {
    BeginRespAnswer(res);
    Registration_Alarm alarm;
    LogDecodeError(DecodeAlarm(req.body, &alarm));
    WriteResp(res, ConsulregisterAlarm(*config, alarm));
  };
}

HttpHandler RegisteredAlarms(std::shared_ptr<Configer> config) {
  return [config](const HttpRequest& req, HttpResponse& res) {
    BeginRespAnswer(res);
    Registration_Alarms alarms;
    LogDecodeError(DecodeAlarms(req.body, &alarms));
    for (const auto& alarm : alarms.Values) WriteResp(res, ConsulregisterAlarm(*config, alarm));
  };
}

HttpHandler DownlineAlarmsget(std::shared_ptr<Configer> config) {
  return [config](const HttpRequest& req, HttpResponse& res) {
    BeginRespAnswer(res);
    for (const auto& name : FormValues(req, "alarmid")) WriteResp(res, ConsuldownlineAlarm(*config, name));
  };
}

}  // namespace opsgate
