/*
 * Registers and deregisters monitoring targets as Consul agent services by running curl.
 * ServiceDocument joins the service JSON from an item's fields. Before the PUT, the document is
 * parsed and compared with a template built from the same item, because the phone test and the
 * check's kind both shape that template. A mismatch is refused with 400 and names the first field
 * to blame. Runner codes 503 and 504 become failures, and any other code becomes success.
 */
#include "methods/consulmethod/consulitem.h"

#include <re2/re2.h>

#include "common/curl_runner.h"
#include "common/log.h"
#include "methods/consulmethod/agenturl.h"
#include "methods/consulmethod/docshape.h"

namespace opsgate {

namespace {

DocShape ExpectedService(const Registration_nformation& item, bool with_phone) {
  using M = DocShape::Member;
  std::vector<M> meta = {{"env", "env", DocShape::String()},
                         {"m_type", "m_type", DocShape::String()},
                         {"app", "app", DocShape::String()}};
  if (with_phone) meta.push_back({"phone", "phone", DocShape::String()});
  // The check is keyed by its kind. A kind that cannot stand inside one JSON
  // string already fails at "meta", which comes first.
  std::string kind = DecodedStringContent(item.M_type).value_or("");
  return DocShape::Object({
      {"id", "id", DocShape::String()},
      {"name", "name", DocShape::String()},
      {"address", "address", DocShape::String()},
      {"port", "port", DocShape::Number()},
      {"tags", "tags", DocShape::Array({DocShape::String()})},
      {"meta", "meta", DocShape::Object(std::move(meta))},
      {"checks", "checks",
       DocShape::Array({DocShape::Object({{kind, "m_type", DocShape::String()},
                                          {"interval", "interval", DocShape::Literal("60s")}})})},
  });
}

}  // namespace

bool isPhoneNum(std::string_view phone) {
  // The ^ and $ anchors make PartialMatch cover the whole text: 13800138000 passes, and a
  // twelve-digit number fails.
  static const RE2 pattern(R"(^1[3456789]\d{9}$)");
  return RE2::PartialMatch(re2::StringPiece(phone.data(), phone.size()), pattern);
}

std::string ServiceId(const Registration_nformation& item) {
  return item.Id + "_" + item.App_type + "_" + item.Address + "_" + item.Port;
}

std::string ServiceDocument(const Registration_nformation& item) {
  std::string meta = "{\"env\":\"" + item.Env + "\",\"m_type\":\"" + item.M_type + "\",\"app\":\"" + item.App_type + "\"";
  // The same test picks the template in ServiceDocumentDeviation, so the document and the template
  // agree on whether phone is present.
  if (isPhoneNum(item.Phone)) meta += ",\"phone\":\"" + item.Phone + "\"";
  meta += "}";
  // Port is written bare as a JSON number, and M_type becomes the member name inside the check.
  return "{\"id\": \"" + ServiceId(item) + "\",\"name\": \"" + item.Group + "_" + item.Tags +
         "\",\"address\": \"" + item.Address + "\",\"port\": " + item.Port + ",\"tags\": [\"" + item.Tags +
         "\"],\"meta\":" + meta + ",\"checks\": [{\"" + item.M_type + "\": \"" + item.Address + ":" + item.Port +
         "\", \"interval\": \"60s\"}]}";
}

std::optional<std::string> ServiceDocumentDeviation(const Registration_nformation& item,
                                                    std::string_view document) {
  return ShapeDeviation(document, ExpectedService(item, isPhoneNum(item.Phone)));
}

std::optional<std::string> RefusedItemField(const Registration_nformation& item, std::string_view document) {
  auto deviation = ServiceDocumentDeviation(item, document);
  if (!deviation) return std::nullopt;
  // Port sits outside quotes, so any text other than one JSON number is blamed first; for example,
  // 80,"x":1 names port.
  if (!IsJsonNumberText(item.Port)) return "port";
  // In the order of their first place in the document.
  const std::pair<const char*, const std::string*> texts[] = {
      {"id", &item.Id},       {"App_type", &item.App_type}, {"address", &item.Address}, {"group", &item.Group},
      {"tags", &item.Tags},   {"env", &item.Env},           {"m_type", &item.M_type},
  };
  // Phone is not in the list because it reaches the document only after isPhoneNum, which admits
  // digits alone.
  for (const auto& [name, value] : texts) {
    if (!DecodedStringContent(*value)) return name;
  }
  return deviation;
}

Resp ConsulregisterItem(const Configer& config, const Registration_nformation& item) {
  std::string document = ServiceDocument(item);
  LogLine("注册consul item 的json:" + document);
  Resp resp;
  if (auto field = RefusedItemField(item, document)) {
    resp = {"400", "注册consul item 被拒绝,字段 " + *field + " 不符合文档模板"};
  } else {
    CurlOutcome out = RunCurl({"-XPUT", "-d", document, AgentUrl(config, "/v1/agent/service/register")});
    if (out.code == "503") {
      PrintLine("执行注册consul item 任务失败,错误详情：", out.error);
      resp = {"503", "执行注册consul item 任务失败"};
    } else if (out.code == "504") {
      resp = {"504", "等待进程退出失败"};
    } else {
      resp = {"200", out.output.empty() ? "注册item成功" : out.output};
    }
  }
  LogLine(ServiceId(item) + resp.Msg);
  return resp;
}

Resp ConsuldownlineItem(const Configer& config, const std::string& itemid) {
  // Deregistration is a PUT with the id escaped as one path segment, so a/b is sent as a%2Fb.
  CurlOutcome out =
      RunCurl({"-XPUT", AgentUrl(config, "/v1/agent/service/deregister/" + AgentPathSegment(itemid))});
  Resp resp;
  if (out.code == "503") {
    PrintLine("执行删除items " + itemid + "任务失败，错误详情：", out.error);
    resp = {"503", "执行删除items " + itemid + "任务失败"};
  } else if (out.code == "504") {
    resp = {"504", "等待进程退出失败"};
  } else {
    // The agent's reply body, when there is one, replaces the fixed success text.
    resp = {"200", out.output.empty() ? "删除consul任务成功" : out.output};
  }
  LogLine(itemid + resp.Msg);
  return resp;
}

}  // namespace opsgate
