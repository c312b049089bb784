#include "apis/dingding/dingding.h"

#include "common/log.h"
#include "methods/dingding/alarmdata.h"
#include "methods/dingding/sendmessage.h"

namespace opsgate {

HttpHandler DingdingrobotSend(std::shared_ptr<Configer> config) {
  return [config](const HttpRequest& request, HttpResponse&) {
    Alarmdata data;
    // A body that does not decode is handled with whatever was decoded.
    if (Error err = DecodeAlarmdata(request.body, &data)) LogLine(err);
    PrintLine("此次告警数据为:", RenderAlarmdata(data));
    Sendmessage(*config, data);
  };
}

HttpHandler DingdingrobotSendtest(std::shared_ptr<Configer> config) {
  return [config](const HttpRequest&, HttpResponse&) { Sendmessagetest(*config, "alert this is test"); };
}

}  // namespace opsgate
