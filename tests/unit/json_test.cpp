/*
 * Unit tests that fix the exact output of the JSON writer and the response helper, and the rules
 * of the lenient body decoder. The writer tests check string escaping, sorted compact objects and
 * number text. The decoder tests bind a struct's members through JsonFields and then check name
 * matching, duplicate keys, partial filling beside a reported error, invalid UTF-8 and very deep
 * nesting.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/json_decode.h"
#include "common/json_writer.h"
#include "common/resp.h"

namespace opsgate {
namespace {

TEST(JsonWriter, EscapesStringsExactly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x08\x0c\x1f", 4), R"("\u0001\u0008\u000c\u001f")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"中文：成功", "\"中文：成功\""},
      {"bad\xFFz", R"("bad\ufffdz")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},          // overlong "/"
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {"cut\xE4\xB8", R"("cut\ufffd\ufffd")"},
      {"\x7f", "\"\x7f\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << "input: " << c.in;
  }
}

// Object members come out sorted by key bytes, so "Alpha" precedes "beta" and the multibyte key
// sorts last; nested objects are sorted too, and no whitespace is emitted.
TEST(JsonWriter, CompactWithSortedTables) {
  nlohmann::ordered_json v = nlohmann::ordered_json::parse(
      R"({"zeta":1,"Alpha":[true,null,"x"],"beta":{"b":2.5,"a":-3},"中":"<"})");
  JsonWriter w;
  w.Value(v);
  EXPECT_EQ(w.Text(), R"({"Alpha":[true,null,"x"],"beta":{"a":-3,"b":2.5},"zeta":1,"中":"\u003c"})");

  JsonWriter nested;
  nested.BeginObject().Key("a").BeginArray().Int(1).String("2").EndArray().Key("b").Null().EndObject();
  EXPECT_EQ(nested.Text(), R"({"a":[1,"2"],"b":null})");
}

// 0.000001 still prints as a decimal but 1e-7 switches to exponent form, 1e21 gains an explicit
// "+", and whole values such as 123456789012 print without a fraction.
TEST(JsonWriter, NumbersLikeJavaScript) {
  EXPECT_EQ(FormatJsonNumber(2), "2");
  EXPECT_EQ(FormatJsonNumber(2.5), "2.5");
  EXPECT_EQ(FormatJsonNumber(0.000001), "0.000001");
  EXPECT_EQ(FormatJsonNumber(1e-7), "1e-7");
  EXPECT_EQ(FormatJsonNumber(1e21), "1e+21");
  EXPECT_EQ(FormatJsonNumber(123456789012), "123456789012");
}

// BeginRespAnswer sets only the content type, leaving the body empty and the status at 0; each
// WriteResp appends one compact object and a newline, with <, > and & escaped.
TEST(Resp, OneCompactLinePerRecord) {
  HttpResponse res;
  BeginRespAnswer(res);
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.body, "");
  WriteResp(res, Resp{"200", "a<b>&c"});
  WriteResp(res, Resp{"504", "等待进程退出失败"});
  EXPECT_EQ(res.body,
            "{\"code\":\"200\",\"msg\":\"a\\u003cb\\u003e\\u0026c\"}\n"
            "{\"code\":\"504\",\"msg\":\"等待进程退出失败\"}\n");
  EXPECT_EQ(res.status, 0);
}

struct Sample {
  std::string Name;
  std::string Address;
  int64_t Port = 0;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Meta;

  // The returned JsonFields is given the addresses of this object's members, so decoding through
  // it fills this Sample; "Sample" prefixes field paths in error text.
  JsonFields Fields() {
    JsonFields f("Sample");
    f.Text("Name", &Name).Text("Address", &Address).Int("Port", &Port).TextList("Tags", &Tags).TextMap("Meta", &Meta);
    return f;
  }
};

// Cases show that names match in any letter case, the last duplicate wins even across spellings, a
// type mismatch zeroes only that field and reports an error, only the first JSON value is read,
// and bad UTF-8 or lone surrogates become U+FFFD.
TEST(JsonDecode, FillsFieldsByTheRules) {
  struct Case {
    const char* body;
    std::string name, address;
    int64_t port;
    bool error;
  };
  const std::vector<Case> cases = {
      {R"({"Name":"a","Address":"h","Port":80})", "a", "h", 80, false},
      {R"({"name":"a","ADDRESS":"h","port":80})", "a", "h", 80, false},       // any letter case
      {R"({"Name":"a","Name":"b"})", "b", "", 0, false},                     // last wins
      {R"({"Name":"a","name":"b","Name":"c"})", "c", "", 0, false},           // last across cases
      {R"({"Name":"a","Port":"80","Address":"h"})", "a", "h", 0, true},      // wrong type, rest filled
      {R"({"Name":null,"Port":1.5})", "", "", 0, true},
      {R"({"Other":1,"Name":"x"} trailing garbage)", "x", "", 0, false},     // first value only
      {R"({"Name":"x","Port":)", "", "", 0, true},                           // cut short
      {"", "", "", 0, true},
      {"   ", "", "", 0, true},
      {R"([1,2])", "", "", 0, true},
      {"{\"Name\":\"a\xFFz\"}", "a\xEF\xBF\xBDz", "", 0, false},             // invalid UTF-8 in a string
      {R"({"Name":"a\ud800z","Address":"\udc00"})", "a\xEF\xBF\xBDz", "\xEF\xBF\xBD", 0, false},  // lone surrogates
      {R"({"Name":"\ud83d\ude00\ud83d\u0041"})", "\xF0\x9F\x98\x80\xEF\xBF\xBD" "A", "", 0, false},  // a pair, a broken one
      {R"({"Name":"\\ud800"})", "\\ud800", "", 0, false},                // an escaped backslash, no escape
  };
  for (const auto& c : cases) {
    Sample s;
    Error err = DecodeJsonBody(c.body, s.Fields());
    EXPECT_EQ(s.Name, c.name) << c.body;
    EXPECT_EQ(s.Address, c.address) << c.body;
    EXPECT_EQ(s.Port, c.port) << c.body;
    EXPECT_EQ(err.has_value(), c.error) << c.body << " " << err.value_or("");
  }
}

// A null leaves the old value and gives no error of its own; a non-text list item or map value
// becomes an empty string in its place, and the error names the field path.
TEST(JsonDecode, NullLeavesFieldAndListsAndMapsFill) {
  Sample s;
  s.Name = "kept";
  Error err = DecodeJsonBody(R"({"Name":null,"Tags":["a",2,"c"],"Meta":{"k":"v","n":3,"z":null}})", s.Fields());
  EXPECT_EQ(s.Name, "kept");
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(s.Meta, (std::map<std::string, std::string>{{"k", "v"}, {"n", ""}, {"z", ""}}));
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("Sample.Tags"), std::string::npos) << *err;
}

// Every one of the 1000 keys appears twice before Name; decoding still succeeds and fills Name.
TEST(JsonDecode, RepeatedMembersKeepTheLastValue) {
  std::string body = "{";
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 1000; ++i) body += "\"m" + std::to_string(i) + "\":" + std::to_string(round) + ",";
  }
  body += "\"Name\":\"last\"}";
  Sample s;
  EXPECT_FALSE(DecodeJsonBody(body, s.Fields()));
  EXPECT_EQ(s.Name, "last");

  std::string error;
  // A repeated key takes its last value and the place of its last occurrence, so "a" moves after
  // "b"; nested objects are treated the same way.
  auto value = ParseFirstJsonValue(R"({"a":1,"b":2,"a":3,"c":{"x":1,"x":2}})", &error);
  ASSERT_TRUE(value) << error;
  EXPECT_EQ(value->dump(), R"({"b":2,"a":3,"c":{"x":2}})");
}

// 200000 levels of arrays and of objects must give an error rather than end the process, and Name,
// which follows both, is still filled.
TEST(JsonDecode, DeeplyNestedValuesDoNotEndTheProcess) {
  const int depth = 200000;
  std::string body = "{\"Tags\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"Meta\":";
  for (int i = 0; i < depth; ++i) body += "{\"k\":";
  body += "1" + std::string(depth, '}') + ",\"Name\":\"kept\"}";
  Sample s;
  Error err = DecodeJsonBody(body, s.Fields());
  EXPECT_TRUE(err.has_value());
  EXPECT_EQ(s.Name, "kept");
}

// When a key matches one field exactly and another only after case folding, only the exact one is
// filled.
TEST(JsonDecode, ExactNameBeatsFoldedName) {
  std::string exact, folded;
  JsonFields f("Two");
  f.Text("id", &folded).Text("ID", &exact);
  ASSERT_FALSE(DecodeJsonBody(R"({"ID":"x"})", f));
  EXPECT_EQ(exact, "x");
  EXPECT_EQ(folded, "");
}

}  // namespace
}  // namespace opsgate
