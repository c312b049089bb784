/*
 * Tests the parts of the alarm-to-robot path: signing a timestamp with a secret, building the send
 * URL and text body, judging the robot's JSON reply, looking up credentials per project and
 * environment in a JSON table, decoding and rendering an alert notification, and reading the robot
 * base URL from an INI setting. Most checks are table-driven through parameterised suites whose
 * case structs pair an input with the exact expected text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "configstore/configer.h"
#include "methods/dingding/alarmdata.h"
#include "methods/dingding/robot.h"
#include "methods/dingding/sendmessage.h"

namespace opsgate {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- signing

struct SignCase {
  // Timestamp and secret are passed as written; sign is the expected base64 text.
  const char* timestamp;
  const char* secret;
  const char* sign;
};

class RobotSignTest : public ::testing::TestWithParam<SignCase> {};

TEST_P(RobotSignTest, IsBase64OfHmacOverTimestampLineFeedSecret) {
  const SignCase& c = GetParam();
  std::string sign = RobotSign(c.timestamp, c.secret);
  EXPECT_EQ(sign, c.sign);
  // 44 base64 characters with one '=' pad encode exactly 32 bytes, and the length stays the same
  // for an empty secret and for a secret holding non-ASCII UTF-8.
  EXPECT_EQ(sign.size(), 44u);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, RobotSignTest,
    ::testing::Values(SignCase{"1700000000002", "SECtestsecret0123456789", "9bsZ+B15wA/n7/y2awHLpeFpwTnnexJsbmmrGpCS7nx="},
                      SignCase{"1700000000000", "", "wQEehkxzIwBWYeCJy+ICeNfgZqNPmpFiMFDT6Qxm81Y="},
                      SignCase{"1700000000000", "秘密 key", "Li9uLrW9ADzZAZXb2F7quhO0GbycP6SukdnocD6BheQ="}));

// Worked example: in the token "+" becomes %2B, "/" %2F, "=" %3D, the blank "+", "é" its two UTF-8
// bytes %C3%A9 and "&" %26; the sign is encoded the same way, and "/robot/send" is appended to the
// base as given.
TEST(RobotRequest, UrlCarriesTheThreeValuesPercentEncodedInOrder) {
  EXPECT_EQ(RobotSendUrl("http://127.0.0.1:8080", "to+k/en=1 é&x", "1700000000002",
                         "9bsZ+B15wA/n7/y2awHLpeFpwTnnexJsbmmrGpCS7nx="),
            "http://127.0.0.1:8080/robot/send?access_token=to%2Bk%2Fen%3D1+%C3%A9%26x&timestamp=1700000000002"
            "&sign=9beW%2BM61lK%2Fq9%2Fu4kqJOgaWotKaczuDknliaDrVP8gk%3D");
}

TEST(RobotRequest, BodyIsOneTextMessage) {
  EXPECT_EQ(RobotTextBody("alert这是bu普通消息"), R"({"msgtype":"text","text":{"content":"alert这是bu普通消息"}})");
  EXPECT_EQ(RobotTextBody("a \"q\" \\\n<b>"), R"({"msgtype":"text","text":{"content":"a \"q\" \\\n\u003cb\u003e"}})");
}

// ------------------------------------------------------------ robot reply

struct ReplyCase {
  const char* body;
  std::optional<std::string> error;  // exact text; "*" for any decoding error
};

class RobotReplyTest : public ::testing::TestWithParam<ReplyCase> {};

// Only errcode matters: it may be absent, and errmsg is never looked at.
TEST_P(RobotReplyTest, ErrcodeAloneDecides) {
  const ReplyCase& c = GetParam();
  Error err = CheckRobotReply(c.body);
  if (!c.error) {
    EXPECT_FALSE(err) << *err;
  } else if (*c.error == "*") {
    ASSERT_TRUE(err);
    // rfind at position 0 tests for a prefix, so this asserts the error came from decoding rather
    // than from a non-zero errcode.
    EXPECT_EQ(err->rfind("response error: ", 0), std::string::npos) << *err;
  } else {
    EXPECT_EQ(err, c.error);
  }
}

// No errcode, an upper-case ERRCODE with a trailing CRLF, and a bare null all count as success;
// text after the value fails even when a "}" sits inside a string. A non-zero errcode yields
// "response error: " plus the raw body with its trailing newline kept, while HTML, empty text, a
// string "0" or a cut object fail to decode.
INSTANTIATE_TEST_SUITE_P(
    Replies, RobotReplyTest,
    ::testing::Values(
        ReplyCase{R"({"errcode":0,"errmsg":"ok"})", std::nullopt}, ReplyCase{R"({"errmsg":"ok"})", std::nullopt},
        ReplyCase{"{\"ERRCODE\":0}\r\n", std::nullopt}, ReplyCase{R"({"errcode":0,"errmsg":"}"} trailing)", "*"}, ReplyCase{"null", std::nullopt},
        ReplyCase{"null x", "*"},
        ReplyCase{R"({"errcode":310000,"errmsg":"sign not match"})",
                  "response error: {\"errcode\":310000,\"errmsg\":\"sign not match\"}"},
        ReplyCase{"{\"errcode\":-1}\n", "response error: {\"errcode\":-1}\n"},
        ReplyCase{"<html><body>502 Bad Gateway</body></html>", "*"}, ReplyCase{"", "*"},
        ReplyCase{R"({"errcode":"0"})", "*"}, ReplyCase{R"({"errcode":0,)", "*"}));

// ------------------------------------------------------------ robot table

struct FindCase {
  const char* table;
  const char* project;
  const char* env;
  std::string expected;  // "token/secret", or the error text
};

class FindRobotTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindRobotTest, FindsTheRobotOrNamesWhatIsMissing) {
  const FindCase& c = GetParam();
  RobotCredentials robot;
  Error err = FindRobot(nlohmann::json::parse(c.table), c.project, c.env, &robot);
  // One expected string covers both outcomes: the error text when FindRobot fails, otherwise token
  // and secret joined by "/".
  EXPECT_EQ(err ? *err : robot.access_token + "/" + robot.secret, c.expected);
}

// Each entry needs a string accessToken and a string secret; "test" is an array, "dev" lacks
// accessToken, "qa" has a numeric secret and "bad" is plain text, so each failure mode has its own
// entry.
constexpr char kTable[] =
    R"({"default":{"default":{"accessToken":"dt","secret":"ds"}},)"
    R"("shop":{"prod":{"accessToken":"pt","secret":"ps"},"test":[],"dev":{"secret":"x"},"qa":{"accessToken":"qt","secret":7}},)"
    R"("Pay":{"prod":{"accessToken":"yt","secret":"ys"}},"bad":"text"})";

// Names match case-sensitively, so "pay" and "PROD" miss; errors quote the path walked so far, and
// a newline in a name shows as \n inside the quotes. "dev" reports accessToken even though its
// secret is present.
INSTANTIATE_TEST_SUITE_P(
    Tables, FindRobotTest,
    ::testing::Values(
        FindCase{kTable, "shop", "prod", "pt/ps"}, FindCase{kTable, "default", "default", "dt/ds"},
        FindCase{kTable, "Pay", "prod", "yt/ys"},
        FindCase{kTable, "pay", "prod", R"(dingdingwebhook.listrebots: no member "pay")"},
        FindCase{kTable, "shop", "PROD", R"(dingdingwebhook.listrebots: no member "shop"."PROD")"},
        FindCase{kTable, "bad", "prod", R"(dingdingwebhook.listrebots: member "bad" is not an object)"},
        FindCase{kTable, "shop", "test", R"(dingdingwebhook.listrebots: member "shop"."test" is not an object)"},
        FindCase{kTable, "shop", "dev", R"(dingdingwebhook.listrebots: no member "shop"."dev"."accessToken")"},
        FindCase{kTable, "shop", "qa",
                 R"(dingdingwebhook.listrebots: member "shop"."qa"."secret" is not a string)"},
        FindCase{kTable, "a\nb", "x", R"(dingdingwebhook.listrebots: no member "a\nb")"},
        FindCase{"{}", "default", "default", R"(dingdingwebhook.listrebots: no member "default")"}));

// ------------------------------------------------------------ notification

constexpr char kNotification[] = R"({
  "receiver": "opsgate",
  "status": "firing",
  "alerts": [
    {
      "status": "firing",
      "labels": {"alertname": "HighLoad", "env": "prod", "project": "shop", "instance": "10.0.0.1:9100",
                 "job": "node", "m_type": "host", "phone": "123", "app": "web", "severity": "critical",
                 "team": "ops"},
      "annotations": {"description": "load \"high\"\nsee graph", "summary": "load"},
      "startsAt": "2024-05-01T10:20:30.123+08:00",
      "endsAt": "0001-01-01T00:00:00Z",
      "generatorURL": "http://prom/graph?g0.expr=up&x=<1>",
      "fingerprint": "abc123"
    },
    {"status": "resolved", "labels": {"alertname": "Disk"}}
  ],
  "groupLabels": {"alertname": "HighLoad"},
  "commonLabels": {"alertname": "HighLoad", "job": "node"},
  "commonAnnotations": {"summary": "load"},
  "externalURL": "http://am:9093",
  "version": "4",
  "groupKey": "{}:{alertname=\"HighLoad\"}",
  "truncatedAlerts": 2
})";

// Every field is written in a fixed order with capitalised names, strings quoted and times and the
// count bare. Labels outside the record, such as team, are dropped, and absent fields render as ""
// or as the zero time 0001-01-01T00:00:00Z. CommonLabels has no Phone field, unlike the per-alert
// Labels.
constexpr char kRendered[] =
    R"({Receiver:"opsgate" Status:"firing" Alerts:[{Status:"firing" Labels:{Alertname:"HighLoad" App:"web" )"
    R"(Env:"prod" Instance:"10.0.0.1:9100" Job:"node" MType:"host" Phone:"123" Project:"shop" )"
    R"(Severity:"critical"} Annotations:{Description:"load \"high\"\nsee graph" Summary:"load"} )"
    R"(StartsAt:2024-05-01T10:20:30.123+08:00 EndsAt:0001-01-01T00:00:00Z )"
    R"(GeneratorURL:"http://prom/graph?g0.expr=up&x=<1>" Fingerprint:"abc123"} )"
    R"({Status:"resolved" Labels:{Alertname:"Disk" App:"" Env:"" Instance:"" Job:"" MType:"" Phone:"" )"
    R"(Project:"" Severity:""} Annotations:{Description:"" Summary:""} StartsAt:0001-01-01T00:00:00Z )"
    R"(EndsAt:0001-01-01T00:00:00Z GeneratorURL:"" Fingerprint:""}] GroupLabels:{Alertname:"HighLoad"} )"
    R"(CommonLabels:{Alertname:"HighLoad" App:"" Env:"" Instance:"" Job:"node" MType:"" Project:"" )"
    R"(Severity:""} CommonAnnotations:{Description:"" Summary:"load"} ExternalURL:"http://am:9093" )"
    R"(Version:"4" GroupKey:"{}:{alertname=\"HighLoad\"}" TruncatedAlerts:2})";

// An untouched record renders this way, with an empty alert list and TruncatedAlerts 0.
constexpr char kEmptyRendered[] =
    R"({Receiver:"" Status:"" Alerts:[] GroupLabels:{Alertname:""} CommonLabels:{Alertname:"" App:"" Env:"" )"
    R"(Instance:"" Job:"" MType:"" Project:"" Severity:""} CommonAnnotations:{Description:"" Summary:""} )"
    R"(ExternalURL:"" Version:"" GroupKey:"" TruncatedAlerts:0})";

TEST(Alarmdata, DecodesTheWebhookFormatAndRendersEveryFieldOnOneLine) {
  Alarmdata data;
  // DecodeAlarmdata returns an Error, so false means the body decoded without complaint.
  EXPECT_FALSE(DecodeAlarmdata(kNotification, &data));
  ASSERT_EQ(data.Alerts.size(), 2u);
  EXPECT_EQ(data.Alerts[0].Labels.Env, "prod");
  EXPECT_EQ(data.Alerts[0].Labels.Project, "shop");
  EXPECT_EQ(RenderAlarmdata(data), kRendered);
}

TEST(Alarmdata, UndecodableBodiesLeaveTheRecordEmpty) {
  // Bodies that are empty, not JSON, cut short or not an object fail as a whole and fill nothing.
  // The wrong-kind cases below differ, because they still fill the rest of the record.
  for (const char* body : {"", "not json", "{\"alerts\":[{\"labels\":{}}", "[1,2]"}) {
    Alarmdata data;
    EXPECT_TRUE(DecodeAlarmdata(body, &data)) << body;
    EXPECT_EQ(RenderAlarmdata(data), kEmptyRendered) << body;
  }
}

// A value of the wrong kind is reported and leaves its field alone; the rest
// of the record is still filled.
TEST(Alarmdata, WrongKindsAreReportedWhileTheRestIsFilled) {
  // Each body sets receiver and project but carries one bad value; the error names the field and
  // the expected type.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"alerts":[{"labels":{"env":5,"project":"p"},"startsAt":"2024-05-01T10:20:30Z"}],"receiver":"r"})",
       "json: cannot decode number into field Labels.env of type string"},
      {R"({"alerts":[{"labels":{"project":"p"},"startsAt":"2024-13-01T10:20:30Z"}],"receiver":"r"})",
       R"(json: cannot parse "2024-13-01T10:20:30Z" as RFC 3339 time into field Alert.startsAt)"},
      {R"({"alerts":[{"labels":{"project":"p"},"startsAt":1}],"receiver":"r"})",
       "json: cannot decode number into field Alert.startsAt of type RFC 3339 time"},
      {R"({"alerts":[{"labels":{"project":"p"}}],"receiver":"r","truncatedAlerts":"2"})",
       "json: cannot decode string into field Alarmdata.truncatedAlerts of type int64"},
      {R"({"alerts":[{"labels":{"project":"p"}}],"receiver":"r","commonLabels":[]})",
       "json: cannot decode array into value of type CommonLabels"},
  };
  for (const Case& c : cases) {
    Alarmdata data;
    EXPECT_EQ(DecodeAlarmdata(c.body, &data), Error(c.error)) << c.body;
    EXPECT_EQ(data.Receiver, "r");
    ASSERT_EQ(data.Alerts.size(), 1u) << c.body;
    EXPECT_EQ(data.Alerts[0].Labels.Project, "p");
    // Env stays empty in every case, even in the first, where env held the number 5.
    EXPECT_EQ(data.Alerts[0].Labels.Env, "");
    // TruncatedAlerts stays 0, including the case where it arrives as the string "2".
    EXPECT_EQ(data.TruncatedAlerts, 0);
  }
  // When alerts itself has the wrong kind the list stays empty, yet receiver after it is still
  // read.
  Alarmdata data;
  EXPECT_EQ(DecodeAlarmdata(R"({"alerts":"x","receiver":"r"})", &data),
            Error("json: cannot decode string into field Alarmdata.alerts of type list of Alert"));
  EXPECT_EQ(data.Receiver, "r");
  EXPECT_TRUE(data.Alerts.empty());
}

TEST(Alarmdata, RecognisesRfc3339Times) {
  // Accepted: a 2024 leap day with nine fractional digits, lower-case t and z, the zero time, and
  // a negative half-hour offset.
  for (const char* good : {"2024-05-01T10:20:30Z", "2024-02-29T23:59:59.999999999+08:00", "2024-05-01t10:20:30z",
                           "0001-01-01T00:00:00Z", "2024-05-01T10:20:30-05:30"})
    EXPECT_TRUE(IsRfc3339Time(good)) << good;
  // Rejected: no time or no zone, a blank in place of T, 29 February 2023, hour 24, second 60, a
  // dot without digits, an offset without a colon, a trailing blank, and a two-digit year.
  for (const char* bad : {"", "2024-05-01", "2024-05-01 10:20:30Z", "2024-05-01T10:20:30", "2023-02-29T00:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T10:20:60Z", "2024-05-01T10:20:30.Z",
                          "2024-05-01T10:20:30+0800", "2024-05-01T10:20:30Z ", "24-05-01T10:20:30Z"})
    EXPECT_FALSE(IsRfc3339Time(bad)) << bad;
}

TEST(Alarmdata, QuotedTextsStayOnOneLine) {
  // Quote, backslash, newline, CR and tab get short escapes, other control bytes such as 0x01 and
  // 0x7f become \x plus two hex digits, and UTF-8 text passes unchanged.
  EXPECT_EQ(QuoteText("a\"b\\c\nd\re\tf\x01g\x7f 告警"), R"("a\"b\\c\nd\re\tf\x01g\x7f 告警")");
}

// ---------------------------------------------------------------- settings

TEST(RobotBaseUrl, ComesFromTheSettingOrIsThePublicService) {
  // mkdtemp replaces the trailing XXXXXX in place, so pattern then names the created directory.
  std::string pattern = (fs::temp_directory_path() / "dingding-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // Section and key names match case-insensitively and a trailing slash is dropped; an empty value
  // or a missing section falls back to the public robot host.
  struct Case {
    const char* file;
    const char* base;
  } cases[] = {
      {"[dingdingwebhook]\nrobotbaseurl = http://127.0.0.1:8080/\n", "http://127.0.0.1:8080"},
      {"[DingdingWebhook]\nRobotBaseUrl = https://robot.example:8443\n", "https://robot.example:8443"},
      {"[dingdingwebhook]\nrobotbaseurl =\n", "https://oapi.dingtalk.com"},
      {"[global]\nserviceport = 1\n", "https://oapi.dingtalk.com"},
  };
  for (const Case& c : cases) {
    // The file is truncated and rewritten each round, and a fresh Configer loads it, so no earlier
    // case leaks in.
    std::ofstream(pattern + "/config.ini", std::ios::trunc) << c.file;
    Configer config(pattern, "config", "ini");
    ASSERT_EQ(config.Load().status, Configer::LoadStatus::kOk);
    EXPECT_EQ(RobotBaseUrl(config), c.base) << c.file;
  }
  fs::remove_all(pattern);
}

}  // namespace
}  // namespace opsgate
