/*
 * Stores and deletes alert rules as Consul key/value entries by running curl. Registration joins
 * the rule document from the caller's values. It then parses that document and compares it with a
 * fixed template, and a document that breaks out of the template is refused with 400 and never
 * sent. Both calls treat the runner's codes 503 and 504 as failures and any other code as success,
 * then log the outcome.
 */
#include "methods/consulmethod/consulalarm.h"

#include "common/curl_runner.h"
#include "common/log.h"
#include "methods/consulmethod/agenturl.h"
#include "methods/consulmethod/docshape.h"

namespace opsgate {

namespace {

std::string RuleUrl(const Configer& config, const std::string& name) {
  return AgentUrl(config, "/v1/kv/prometheus/rules/" + AgentPathSegment(name));
}

const DocShape& ExpectedRule() {
  // Built once on first use and shared by later calls; each label serves both as the name to match
  // and as the name in a report.
  static const DocShape shape = [] {
    auto text = [](const char* name) { return DocShape::Member{name, name, DocShape::String()}; };
    return DocShape::Object({
        text("alert"),
        text("expr"),
        text("for"),
        {"labels", "labels", DocShape::Object({text("severity"), text("env"), text("project")})},
        {"annotations", "annotations", DocShape::Object({text("description"), text("summary")})},
    });
  }();
  return shape;
}

}  // namespace

std::string RuleDocument(const Registration_Alarm& alarm) {
  // Nothing is escaped, so a value holding a quote or backslash can change the JSON;
  // RefusedAlarmField catches that.
  return "{\"alert\": \"" + alarm.Alert + "\",\"expr\": \"" + alarm.Expr + "\",\"for\": \"" + alarm.For +
         "\",\"labels\":{\"severity\":\"" + alarm.Labels.Severity + "\",\"env\":\"" + alarm.Labels.Env +
         "\",\"project\":\"" + alarm.Labels.Project + "\"},\"annotations\":{\"description\":\"" +
         alarm.Annotations.Description + "\",\"summary\":\"" + alarm.Annotations.Summary + "\"}}";
}

std::optional<std::string> RuleDocumentDeviation(std::string_view document) {
  return ShapeDeviation(document, ExpectedRule());
}

std::optional<std::string> RefusedAlarmField(const Registration_Alarm& alarm, std::string_view document) {
  auto deviation = RuleDocumentDeviation(document);
  // The per-field checks run only after a deviation is found, so a matching document costs one
  // parse.
  if (!deviation) return std::nullopt;
  const std::pair<const char*, const std::string*> texts[] = {
      {"alert", &alarm.Alert},
      {"expr", &alarm.Expr},
      {"for", &alarm.For},
      {"labels.severity", &alarm.Labels.Severity},
      {"labels.env", &alarm.Labels.Env},
      {"labels.project", &alarm.Labels.Project},
      {"annotations.description", &alarm.Annotations.Description},
      {"annotations.summary", &alarm.Annotations.Summary},
  };
  for (const auto& [name, value] : texts) {
    // The first value that cannot be the content of one JSON string is blamed, in document order:
    // an Expr of a"b fails here, and "expr" is named.
    if (!DecodedStringContent(*value)) return name;
  }
  // Every value decodes on its own but the shape still differs, so the place in the document is
  // reported instead.
  return deviation;
}

Resp ConsulregisterAlarm(const Configer& config, const Registration_Alarm& alarm) {
  std::string document = RuleDocument(alarm);
  LogLine("注册consul alarn 的json:" + document);
  Resp resp;
  if (auto field = RefusedAlarmField(alarm, document)) {
    resp = {"400", "注册consul alarm 被拒绝,字段 " + *field + " 不符合文档模板"};
  } else {
    // The key is the alert name escaped as one path segment, so the PUT writes exactly that entry.
    CurlOutcome out = RunCurl({"-XPUT", "-d", document, RuleUrl(config, alarm.Alert)});
    if (out.code == "503") {
      PrintLine("执行注册consul alarm 任务失败,错误详情：", out.error);
      resp = {"503", "执行注册consul alarm 任务失败"};
    } else if (out.code == "504") {
      resp = {"504", "等待进程退出失败"};
    } else {
      // The agent's reply body, when there is one, becomes the message in place of the fixed text.
      resp = {"200", out.output.empty() ? "注册alarm成功" : out.output};
    }
  }
  LogLine(alarm.Alert + " is " + resp.Msg);
  return resp;
}

Resp ConsuldownlineAlarm(const Configer& config, const std::string& alarmid) {
  // The agent's answer is not looked at: a run that ends well is a success.
  CurlOutcome out = RunCurl({"-XDELETE", RuleUrl(config, alarmid)});
  Resp resp;
  if (out.code == "503") {
    PrintLine("执行删除alarm " + alarmid + "任务失败，错误详情：", out.error);
    resp = {"503", "执行删除alarm " + alarmid + "任务失败"};
  } else if (out.code == "504") {
    resp = {"504", "等待进程退出失败"};
  } else {
    resp = {"200", "删除alarm " + alarmid + " 成功"};
  }
  LogLine("delete alarm " + alarmid + " " + resp.Msg);
  return resp;
}

}  // namespace opsgate
