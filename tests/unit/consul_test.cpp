/*
 * Tests what the Consul endpoints build and check. This covers phone validation, service and
 * alarm-rule JSON documents built from records, and the check that a built document still has its
 * template's shape before sending. It also covers escaping names for agent paths, decoding records
 * without regard to case, gathering form values, and the four workers that run curl. Target and
 * Rule give complete valid records; each injection case changes one field and expects the name of
 * the refused member, or none when the document is sent. The worker tests run without a config
 * file, with PATH set through ScopedPath.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "configstore/configer.h"
#include "methods/consulmethod/agenturl.h"
#include "methods/consulmethod/consulalarm.h"
#include "methods/consulmethod/consulitem.h"
#include "methods/consulmethod/form.h"
#include "methods/consulmethod/records.h"
#include "test_support.h"

namespace opsgate {
namespace {

// ServiceId joins Id, App_type, Address and Port with "_", and the service name is Group_Tags, as
// the next test shows.
Registration_nformation Target() {
  Registration_nformation r;
  r.Id = "order";
  r.Group = "shop";
  r.Address = "10.0.0.7";
  r.Port = "8080";
  r.Tags = "java";
  r.Phone = "13800138000";
  r.Env = "prod";
  r.M_type = "http";
  r.App_type = "web";
  return r;
}

// Labels fill severity, env and project, and Annotations description and summary, in that order,
// as RuleDocument shows; Expr already carries \" escapes, which go into the document as they
// stand.
Registration_Alarm Rule() {
  Registration_Alarm a;
  a.Alert = "HighLoad";
  a.Expr = R"(up{job=\"api\"} == 0)";
  a.For = "5m";
  a.Labels = {"critical", "prod", "shop"};
  a.Annotations = {"load is high", "high load"};
  return a;
}

// Valid numbers are exactly 11 ASCII digits, a 1 followed by 3 to 9; a prefix, space, trailing
// newline, full-width digit or wrong length fails.
TEST(ConsulItem, PhoneNumbers) {
  struct Case {
    std::string phone;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"13800138000", true},     {"19912345678", true},    {"14000000000", true},
      {"10012345678", false},    {"11012345678", false},   {"12012345678", false},
      {"+8613800138000", false}, {"138001380001", false},  {"1380013800", false},
      {"138 0013800", false},    {"", false},              {"13800138000\n", false},
      {"1３800138000", false},   {"23800138000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPhoneNum(c.phone), c.ok) << c.phone;
}

// The phone goes into meta only when isPhoneNum accepts it: "12800138000" fails on its second
// digit, so the second document has no phone. Port is inserted unquoted as a number, and the check
// is an http check on address:port every 60s.
TEST(ConsulItem, ServiceDocumentInBothForms) {
  Registration_nformation r = Target();
  EXPECT_EQ(ServiceId(r), "order_web_10.0.0.7_8080");
  EXPECT_EQ(ServiceDocument(r),
            R"({"id": "order_web_10.0.0.7_8080","name": "shop_java","address": "10.0.0.7","port": 8080,)"
            R"("tags": ["java"],"meta":{"env":"prod","m_type":"http","app":"web","phone":"13800138000"},)"
            R"("checks": [{"http": "10.0.0.7:8080", "interval": "60s"}]})");
  r.Phone = "12800138000";
  EXPECT_EQ(ServiceDocument(r),
            R"({"id": "order_web_10.0.0.7_8080","name": "shop_java","address": "10.0.0.7","port": 8080,)"
            R"("tags": ["java"],"meta":{"env":"prod","m_type":"http","app":"web"},)"
            R"("checks": [{"http": "10.0.0.7:8080", "interval": "60s"}]})");
  // An empty record still gives the document, which is then not JSON.
  EXPECT_EQ(ServiceDocument(Registration_nformation{}),
            R"({"id": "___","name": "_","address": "","port": ,"tags": [""],"meta":{"env":"","m_type":"","app":""},)"
            R"("checks": [{"": ":", "interval": "60s"}]})");
}

// Every member is copied into its slot as text, even when empty.
TEST(ConsulAlarm, RuleDocumentKeepsEveryMember) {
  EXPECT_EQ(RuleDocument(Rule()),
            R"({"alert": "HighLoad","expr": "up{job=\"api\"} == 0","for": "5m",)"
            R"("labels":{"severity":"critical","env":"prod","project":"shop"},)"
            R"("annotations":{"description":"load is high","summary":"high load"}})");
  EXPECT_EQ(RuleDocument(Registration_Alarm{}),
            R"({"alert": "","expr": "","for": "","labels":{"severity":"","env":"","project":""},)"
            R"("annotations":{"description":"","summary":""}})");
}

// Only letters, digits and - . _ ~ pass unchanged, and every other byte, UTF-8 included, becomes
// %XX in upper-case hex. "." and ".." alone are encoded fully so they cannot act as dot segments,
// while "..." stays as it is.
TEST(ConsulUrl, NamesAreOnePathSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"order_web_10.0.0.7_8080", "order_web_10.0.0.7_8080"},
      {"a-b.c~d", "a-b.c~d"},
      {"a/b", "a%2Fb"},
      {"a?b=1#c", "a%3Fb%3D1%23c"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"a b%", "a%20b%25"},
      {"$&+:=@;,", "%24%26%2B%3A%3D%40%3B%2C"},
      {"中", "%E4%B8%AD"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(AgentPathSegment(in), out) << in;
}

// One field of a target or rule set to `value`.
struct Injection {
  std::string field;
  std::string value;
  std::optional<std::string> refused;  // the member reported, none when sent
};

// Each case sets one field of Target and checks which member RefusedItemField reports for the
// built document. A value that stays inside its string gives none, and so does one that leaves the
// document invalid JSON, which the agent refuses. A value that adds or changes members, or puts a
// non-number where the port goes, gives that member's name. The second table checks
// ServiceDocumentDeviation directly: text after a complete document and a truncated document both
// give none.
TEST(ConsulItem, DocumentsOfAnotherShapeAreFound) {
  const std::map<std::string, std::string Registration_nformation::*> fields = {
      {"Id", &Registration_nformation::Id},         {"Group", &Registration_nformation::Group},
      {"Address", &Registration_nformation::Address}, {"Port", &Registration_nformation::Port},
      {"Tags", &Registration_nformation::Tags},     {"Env", &Registration_nformation::Env},
      {"M_type", &Registration_nformation::M_type}, {"App_type", &Registration_nformation::App_type},
  };
  const std::vector<Injection> cases = {
      {"Env", R"(a\"b\\c\u00e9)", std::nullopt},  // pre-escaped text stays one string
      {"Port", "1e3", std::nullopt},
      {"Port", "", std::nullopt},  // not JSON: sent, the agent refuses it
      {"Port", "80x", std::nullopt},
      {"Env", R"(C:\dir)", std::nullopt},
      {"Tags", R"(java","c)", std::nullopt},
      {"Env", R"(prod","x":"y)", "env"},
      {"App_type", R"(web","m_type":"script)", "App_type"},
      {"Id", R"(a","name":"b)", "id"},
      {"Port", R"(80,"extra":1)", std::nullopt},  // breaks the id's string: not JSON
      {"Port", R"("80")", std::nullopt},
      {"Port", "null", "port"},
      {"Port", "[80,{}]", "port"},
      {"Group", R"(g","name":"h)", "group"},
      {"Env", R"(x"},"checks":[{"args":["/bin/evil"],"interval":"1s"}],"meta2":{"x":")", "env"},
      // A complete first value with text after it is still read by the agent.
      {"Env", R"(x"},"checks":[{"args":["/bin/evil"],"interval":"1s"}]})", "env"},
      // Bytes and escapes that the agent reads as U+FFFD do not hide a change.
      {"Env", "\xff\",\"x\":\"y", "env"},
      {"Env", R"(\ud800","x":"y)", "env"},
  };
  for (const auto& c : cases) {
    Registration_nformation r = Target();
    // at throws on a name missing from fields, so a misspelt case fails the test instead of
    // changing nothing.
    r.*fields.at(c.field) = c.value;
    EXPECT_EQ(RefusedItemField(r, ServiceDocument(r)), c.refused) << c.field << ": " << c.value;
  }
  Registration_nformation r = Target();
  r.Phone = "";
  // An empty phone leaves the phone member out, which counts as no deviation.
  EXPECT_EQ(RefusedItemField(r, ServiceDocument(r)), std::nullopt);
  // Where a document differs from its template.
  const std::string head =
      R"({"id": "a","name": "b","address": "c","port": 1,"tags": ["d"],"meta":{"env":"e","m_type":"http","app":"f","phone":"13800138000"},)";
  const std::vector<std::pair<std::string, std::optional<std::string>>> documents = {
      {head + R"("checks": [{"http": "c:1", "interval": "60s"}]})", std::nullopt},
      {head + R"("checks": [{"tcp": "c:1", "interval": "60s"}]})", "checks.m_type"},
      {head + R"("checks": [{"http": "c:1", "interval": "1s"}]})", "checks.interval"},
      {head + R"("checks": [{"http": "c:1", "interval": "60s"},{}]})", "checks"},
      {head + R"("checks": [{"http": "c:1", "interval": "60s", "args": []}]})", "checks.interval"},
      {head + R"("checks": [{"http": "c:1", "interval": "60s"}],"x":1})", "checks"},
      {head + R"("checks": [{"http": "c:1", "interval": "60s"}]} trailing)", std::nullopt},
      {R"({"id": "a","name": "b","address": "c","port": "1"})", "port"},
      {R"({"id": "a","name": "b","address": "c","port": 1,"tags": ["d","e"]})", "tags"},
      {R"({"id": "a","id": "b"})", "id"},
      {R"({"id": "a",)", std::nullopt},
  };
  for (const auto& [doc, where] : documents) EXPECT_EQ(ServiceDocumentDeviation(Target(), doc), where) << doc;
}

// A million nested brackets smuggled through Env must still be reported as a refusal of env.
TEST(ConsulItem, DeeplyNestedValueIsRefused) {
  const size_t depth = 1000000;
  Registration_nformation r = Target();
  r.Env = "x\",\"z\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"y\":\"";
  EXPECT_EQ(RefusedItemField(r, ServiceDocument(r)), "env");
}

// The same check for alarm rules; members inside labels and annotations are reported by their
// dotted path.
TEST(ConsulAlarm, DocumentsOfAnotherShapeAreFound) {
  using Field = std::function<std::string&(Registration_Alarm&)>;
  const std::map<std::string, Field> fields = {
      {"Alert", [](Registration_Alarm& a) -> std::string& { return a.Alert; }},
      {"Expr", [](Registration_Alarm& a) -> std::string& { return a.Expr; }},
      {"Project", [](Registration_Alarm& a) -> std::string& { return a.Labels.Project; }},
      {"Description", [](Registration_Alarm& a) -> std::string& { return a.Annotations.Description; }},
      {"Summary", [](Registration_Alarm& a) -> std::string& { return a.Annotations.Summary; }},
  };
  const std::vector<Injection> cases = {
      {"Expr", R"(rate(x{a=\"b\",c!~\"d|e\"}[5m]) > 0)", std::nullopt},
      {"Expr", R"(up{job="api"})", std::nullopt},  // not JSON: sent as it is
      {"Alert", R"(a","expr":"vector(1))", "alert"},
      {"Expr", R"(up\")", std::nullopt},  // a pre-escaped quote at the end
      {"Project", R"(p","team":"q)", "labels.project"},
      {"Description", R"(x","runbook":"y)", "annotations.description"},
      {"Summary", R"(s"},"extra":{"a":")", "annotations.summary"},
  };
  for (const auto& c : cases) {
    Registration_Alarm a = Rule();
    fields.at(c.field)(a) = c.value;
    EXPECT_EQ(RefusedAlarmField(a, RuleDocument(a)), c.refused) << c.field << ": " << c.value;
  }
}

// Member names match in any case. A number where port expects text gives an error naming port, yet
// the other members are still filled: ServiceId is "a_x_h_" with Port empty, and null leaves Env
// empty, so the join is g + t + tcp. A non-object inside values gives an error but still a slot
// with an empty Id; empty input gives an error and no values.
TEST(ConsulRecords, MembersMatchInAnyCase) {
  Registration_nformation r;
  Error err = DecodeRegistration(
      R"({"ID":"a","Group":"g","ADDRESS":"h","port":8080,"tags":"t","app_type":"x","M_Type":"tcp","env":null})", &r);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("port"), std::string::npos) << *err;
  EXPECT_EQ(ServiceId(r), "a_x_h_");
  EXPECT_EQ(r.Group + r.Tags + r.M_type + r.Env, "gttcp");

  Ddownline_nformations d;
  EXPECT_EQ(DecodeDownlines(R"({"ITEMIDS":["a","b/c"]})", &d), std::nullopt);
  EXPECT_EQ(d.Itemids, (std::vector<std::string>{"a", "b/c"}));

  Registration_Alarms alarms;
  EXPECT_EQ(DecodeAlarms(R"({"Values":[{"alert":"a","Labels":{"PROJECT":"p","severity":"s"}},)"
                         R"({"annotations":{"SUMMARY":"u"}}]})",
                         &alarms),
            std::nullopt);
  ASSERT_EQ(alarms.Values.size(), 2u);
  EXPECT_EQ(alarms.Values[0].Alert, "a");
  EXPECT_EQ(alarms.Values[0].Labels.Project, "p");
  EXPECT_EQ(alarms.Values[0].Labels.Severity, "s");
  EXPECT_EQ(alarms.Values[1].Annotations.Summary, "u");

  Registration_nformations items;
  EXPECT_TRUE(DecodeRegistrations(R"({"values":[{"id":"a"},7,{"id":"b"}]})", &items).has_value());
  ASSERT_EQ(items.Values.size(), 3u);
  EXPECT_EQ(items.Values[0].Id + items.Values[1].Id + items.Values[2].Id, "ab");

  Registration_nformations none;
  EXPECT_TRUE(DecodeRegistrations("", &none).has_value());
  EXPECT_TRUE(none.Values.empty());
}

// Body values count only when Content-Type is form-urlencoded, in any case and with parameters,
// and they come before the query's values; a JSON body or no type gives only the query. "+"
// decodes to a space, a pair with a bad escape or a ';' is dropped, and an empty value is kept.
TEST(ConsulForm, BodyValuesFirstThenQuery) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string query;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"application/x-www-form-urlencoded", "itemid=b1&x=1&itemid=b%2F2", "itemid=q1&itemid=q+2",
       {"b1", "b/2", "q1", "q 2"}},
      {"Application/X-WWW-Form-Urlencoded; charset=utf-8", "itemid=b", "itemid=q", {"b", "q"}},
      {"application/json", "itemid=b", "itemid=q", {"q"}},
      {"", "itemid=b", "", {}},
      {"application/x-www-form-urlencoded", "itemid=%zz&itemid=ok;x&itemid=c", "itemid=&itemid=d",
       {"c", "", "d"}},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    if (!c.content_type.empty()) req.headers.push_back({"Content-Type", c.content_type});
    req.body = c.body;
    req.raw_query = c.query;
    EXPECT_EQ(FormValues(req, "itemid"), c.ids) << c.content_type << " " << c.body << " " << c.query;
  }
}

using testing_support::ClosedPort;
using testing_support::ScopedPath;

// One worker call under test, with the messages it must give when curl cannot be started.
struct Worker {
  std::string name;
  std::function<Resp(const Configer&)> run;
  std::string not_started;  // msg with "503"; the printed label adds "，错误详情：" or ",错误详情："
  std::string printed;      // the label printed on standard output with "503"
};

std::vector<Worker> Workers() {
  return {
      {"ConsulregisterItem", [](const Configer& c) { return ConsulregisterItem(c, Target()); },
       "执行注册consul item 任务失败", "执行注册consul item 任务失败,错误详情："},
      {"ConsuldownlineItem", [](const Configer& c) { return ConsuldownlineItem(c, "a/b"); }, "执行删除items a/b任务失败",
       "执行删除items a/b任务失败，错误详情："},
      {"ConsulregisterAlarm", [](const Configer& c) { return ConsulregisterAlarm(c, Rule()); },
       "执行注册consul alarm 任务失败", "执行注册consul alarm 任务失败,错误详情："},
      {"ConsuldownlineAlarm", [](const Configer& c) { return ConsuldownlineAlarm(c, "x y"); },
       "执行删除alarm x y任务失败", "执行删除alarm x y任务失败，错误详情："},
  };
}

// No config file exists, so the consul address comes only from the override, pointing at the port
// ClosedPort gives. Inside the ScopedPath scope curl is not found and each worker answers 503 with
// its own message. Outside it the test expects curl to run, exit with status 7 and make every
// worker answer 504.
TEST(ConsulWorkers, CurlMissingOrFailing) {
  Configer config("/nonexistent-opsgate-conf", "config", "ini");
  config.SetOverride("global.consulipport", "127.0.0.1:" + std::to_string(ClosedPort()));
  for (const auto& w : Workers()) {
    {
      ScopedPath path("/nonexistent-dir");
      testing::internal::CaptureStdout();
      Resp resp = w.run(config);
      std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_EQ(resp.Code, "503") << w.name;
      EXPECT_EQ(resp.Msg, w.not_started) << w.name;
      EXPECT_EQ(printed, w.printed + " cannot start curl: not found in PATH\n") << w.name;
    }
    testing::internal::CaptureStdout();
    Resp resp = w.run(config);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(resp.Code, "504") << w.name;
    EXPECT_EQ(resp.Msg, "等待进程退出失败") << w.name;
    EXPECT_EQ(printed, "等待进程退出失败,错误详情： exit status 7\n") << w.name;
  }
}

// Here any curl run would answer 503, so getting 400 shows that a refused document stops the
// worker before curl is started, with a message naming the member.
TEST(ConsulWorkers, RefusedDocumentRunsNoCurl) {
  Configer config("/nonexistent-opsgate-conf", "config", "ini");
  ScopedPath path("/nonexistent-dir");  // a curl run would answer "503"
  Registration_nformation r = Target();
  r.Env = R"(prod","x":"y)";
  Resp item = ConsulregisterItem(config, r);
  EXPECT_EQ(item.Code, "400");
  EXPECT_EQ(item.Msg, "注册consul item 被拒绝,字段 env 不符合文档模板");
  Registration_Alarm a = Rule();
  a.Annotations.Summary = R"(s","x":"y)";
  Resp alarm = ConsulregisterAlarm(config, a);
  EXPECT_EQ(alarm.Code, "400");
  EXPECT_EQ(alarm.Msg, "注册consul alarm 被拒绝,字段 annotations.summary 不符合文档模板");
}

}  // namespace
}  // namespace opsgate
