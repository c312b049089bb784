/*
 * Unit tests for the Nacos provider check: decoding the catalogue answer, building the catalogue
 * URL from a Configer store's [global] settings, reading expected counts, writing the metric lines
 * that compare one service's baseline with the live catalogue, and serialising and writing back a
 * baseline. Tests that need a store write a config.ini into a fresh temporary folder per test. The
 * last test points the query at a loopback port with nothing listening, to show that a failed
 * query leaves the stored baseline unchanged.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "configstore/configer.h"
#include "methods/serviceproducer/baseline.h"
#include "methods/serviceproducer/contrast.h"
#include "methods/serviceproducer/nacos.h"

namespace opsgate {
namespace {

namespace fs = std::filesystem;

// A store loaded from a config.ini with `text`, in a folder of its own.
class NacosStoreTest : public ::testing::Test {
 protected:
  // mkdtemp creates the folder and fills in the XXXXXX suffix in place, so pattern holds the real
  // path afterwards.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "nacos-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary ofstream is flushed and closed at the end of its statement, before Configer
  // reads the file; calling Load again replaces the text and gives a new store.
  std::shared_ptr<Configer> Load(const std::string& text) {
    std::ofstream(dir_ + "/config.ini", std::ios::binary) << text;
    auto store = std::make_shared<Configer>(dir_, "config", "ini");
    EXPECT_EQ(store->Load().status, Configer::LoadStatus::kOk);
    return store;
  }

  std::string dir_;
};

// ---------------------------------------------------------------------------
// Decoding the catalogue answer

struct DecodeCase {
  const char* label;
  const char* body;
  bool undecodable;
  int64_t count;
  std::vector<std::pair<std::string, int64_t>> providers;  // name, healthy count
};

class NacosDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(NacosDecodeTest, TakesWhatFits) {
  const DecodeCase& c = GetParam();
  ProducerJson record;
  record.Count = 99;  // must be reset
  // Only a body that is not a well-formed JSON object reports an error; type mismatches inside it
  // leave fields at zero without one.
  Error err = DecodeProducerJson(c.body, &record);
  EXPECT_EQ(err.has_value(), c.undecodable) << (err ? *err : "");
  EXPECT_EQ(record.Count, c.count);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& e : record.ServiceList) got.emplace_back(e.Name, e.HealthyInstanceCount);
  EXPECT_EQ(got, c.providers);
}

// A serviceList item that is not an object still adds an empty entry, but a serviceList that is an
// object adds none.
INSTANTIATE_TEST_SUITE_P(
    Bodies, NacosDecodeTest,
    ::testing::Values(
        DecodeCase{"full",
                   R"({"count":2,"serviceList":[{"name":"p-a","groupName":"G","clusterCount":1,"ipCount":3,)"
                   R"("healthyInstanceCount":2,"triggerFlag":"false"},{"name":"p-b","healthyInstanceCount":0}]})",
                   false, 2, {{"p-a", 2}, {"p-b", 0}}},
        DecodeCase{"count only", R"({"count":5})", false, 5, {}},
        DecodeCase{"names in any case", R"({"COUNT":1,"ServiceLIST":[{"NAME":"x","HealthyInstanceCount":4}]})",
                   false, 1, {{"x", 4}}},
        DecodeCase{"wrong types stay zero",
                   R"({"count":"3","serviceList":[{"name":7,"healthyInstanceCount":1},)"
                   R"({"name":"y","healthyInstanceCount":"2"},"junk",null]})",
                   false, 0, {{"", 1}, {"y", 0}, {"", 0}, {"", 0}}},
        DecodeCase{"list not an array", R"({"count":1,"serviceList":{"name":"x"}})", false, 1, {}},
        DecodeCase{"html error page", "<html><body>502 Bad Gateway</body></html>", true, 0, {}},
        DecodeCase{"empty body", "", true, 0, {}},
        DecodeCase{"array", "[1,2]", true, 0, {}},
        DecodeCase{"cut short", R"({"count":2,"serviceList":[{"name":"p")", true, 0, {}}),
    [](const auto& info) {
      // gtest allows only letters, digits and underscores in test names, so every other label
      // character becomes "_".
      std::string name = info.param.label;
      for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// ---------------------------------------------------------------------------
// The query URL

TEST_F(NacosStoreTest, CatalogueUrlEncodesQueryValuesOnly) {
  auto plain = Load(
      "[global]\nnacosip=10.0.0.5\nnacosport=8848\npageNo=1\npageSize=100\nnamespaceId=public\n");
  // Only query values are percent-encoded: a space becomes "+", and "#", "+", "&" and "=" become
  // escapes. The host and port go in raw, a missing pageNo leaves an empty value, groupNameParam
  // is always empty, and the service name gets the prefix "providers.*".
  EXPECT_EQ(NacosCatalogueUrl(*plain, "order-svc"),
            "http://10.0.0.5:8848/nacos/v1/ns/catalog/services?hasIpCount=true&withInstances=false"
            "&pageNo=1&pageSize=100&serviceNameParam=providers.*order-svc&groupNameParam=&namespaceId=public");

  auto odd = Load("[global]\nnacosip=h\nnacosport=1\npageSize=1 0\nnamespaceId=a&b=c\n");
  EXPECT_EQ(NacosCatalogueUrl(*odd, "x#y+z"),
            "http://h:1/nacos/v1/ns/catalog/services?hasIpCount=true&withInstances=false"
            "&pageNo=&pageSize=1+0&serviceNameParam=providers.*x%23y%2Bz&groupNameParam=&namespaceId=a%26b%3Dc");
}

// ---------------------------------------------------------------------------
// The expected number of a baseline entry

struct NumberCase {
  const char* text;
  int64_t want;
};

class NacosExpectedNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NacosExpectedNumberTest, ReadsSignedDecimal) {
  EXPECT_EQ(ExpectedNumber(GetParam().text), GetParam().want) << GetParam().text;
}

// An optional sign and decimal digits only; leading zeros are fine, and out-of-range values
// saturate to the int64 limits. Any other character, even after overflowing digits, gives 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, NacosExpectedNumberTest,
    ::testing::Values(NumberCase{"2", 2}, NumberCase{"02", 2}, NumberCase{"+3", 3}, NumberCase{"-1", -1},
                      NumberCase{"0", 0}, NumberCase{"abc", 0}, NumberCase{"", 0}, NumberCase{"+", 0},
                      NumberCase{"1_0", 0}, NumberCase{" 1", 0}, NumberCase{"1.0", 0}, NumberCase{"0x1F", 0},
                      NumberCase{"9223372036854775807", std::numeric_limits<int64_t>::max()},
                      NumberCase{"99999999999999999999", std::numeric_limits<int64_t>::max()},
                      NumberCase{"-9223372036854775808", std::numeric_limits<int64_t>::min()},
                      NumberCase{"-99999999999999999999", std::numeric_limits<int64_t>::min()},
                      NumberCase{"99999999999999999999x", 0}));

// ---------------------------------------------------------------------------
// The lines of one service

ProducerJson Live(int64_t count, std::vector<std::pair<std::string, int64_t>> providers) {
  ProducerJson live;
  live.Count = count;
  for (auto& [name, healthy] : providers) {
    ProducerEntry e;
    e.Name = name;
    e.HealthyInstanceCount = healthy;
    e.IPCount = 1000;  // never consulted
    live.ServiceList.push_back(e);
  }
  return live;
}

// The summary line, with the live count, the number of baseline entries and the value as text.
std::string Sum(const std::string& count, const std::string& entries, const std::string& value,
                const std::string& person = "ops") {
  return "qavserviceproducersum{name=\"svc\",currentcount=\"" + count + "\",servicename=\"svc\",notifiedperson=\"" +
         person + "\",normalcount=\"" + entries + "\"} " + value + "\n";
}
std::string Matched(const std::string& provider, const std::string& healthy, const std::string& expected,
                    const std::string& value, const std::string& person = "ops") {
  return "qavonserviceproducerhealthycount{name=\"" + provider + "\",healthytcount=\"" + healthy +
         "\",servicename=\"svc\",notifiedperson=\"" + person + "\",normalcount=\"" + expected + "\"} " + value +
         "\n";
}
// Unmatched lines carry no servicename or notifiedperson labels, and their healthy count and value
// are fixed at 0.
std::string Unmatched(const std::string& provider, const std::string& expected) {
  return "qavonserviceproducerhealthycount{name=\"" + provider + "\",healthytcount=\"0\",normalcount=\"" +
         expected + "\"} 0\n";
}

struct LinesCase {
  const char* label;
  std::map<std::string, std::string> baseline;
  ProducerJson live;
  std::vector<std::string> want;
};

class NacosContrastLinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(NacosContrastLinesTest, Compares) {
  const LinesCase& c = GetParam();
  // Lines come out as the summary first, then one line per baseline key in key order. Live
  // providers missing from the baseline add no line, and names match with letter case.
  EXPECT_EQ(ContrastLines("svc", "ops", c.baseline, c.live), c.want);
}

// The summary value is 1 exactly when the live count equals the number of baseline entries, as in
// 2 and 2, or 0 and 0. A matched line is 2 when healthy equals expected and 1 when it is lower. A
// zero-healthy provider is passed over against an expected 1, but matches when "abc" reads as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, NacosContrastLinesTest,
    ::testing::Values(
        LinesCase{"all match",
                  {{"p-a", "2"}, {"p-b", "1"}},
                  Live(2, {{"p-b", 1}, {"p-a", 2}}),
                  {Sum("2", "2", "1"), Matched("p-a", "2", "2", "2"), Matched("p-b", "1", "1", "2")}},
        LinesCase{"fewer healthy, count differs",
                  {{"p-a", "3"}},
                  Live(4, {{"p-a", 1}, {"other", 5}}),
                  {Sum("4", "1", "0"), Matched("p-a", "1", "3", "1")}},
        LinesCase{"unmatched and case matters",
                  {{"p-a", "1"}},
                  Live(1, {{"P-A", 1}}),
                  {Sum("1", "1", "1"), Unmatched("p-a", "1")}},
        LinesCase{"zero healthy passed over", {{"p", "1"}}, Live(1, {{"p", 0}}), {Sum("1", "1", "1"), Unmatched("p", "1")}},
        LinesCase{"repeated provider", {{"p", "3"}}, Live(2, {{"p", 0}, {"p", 2}}),
                  {Sum("2", "1", "0"), Matched("p", "2", "3", "1")}},
        LinesCase{"abc with zero healthy", {{"p", "abc"}}, Live(1, {{"p", 0}}),
                  {Sum("1", "1", "1"), Matched("p", "0", "abc", "2")}},
        LinesCase{"02 with two healthy", {{"p", "02"}}, Live(1, {{"p", 2}}),
                  {Sum("1", "1", "1"), Matched("p", "2", "02", "2")}},
        LinesCase{"empty catalogue", {{"a", "1"}, {"b", "2"}}, Live(0, {}),
                  {Sum("0", "2", "0"), Unmatched("a", "1"), Unmatched("b", "2")}},
        LinesCase{"no baseline, none live", {}, Live(0, {}), {Sum("0", "0", "1")}},
        LinesCase{"no baseline, some live", {}, Live(3, {{"x", 1}}), {Sum("3", "0", "0")}}),
    [](const auto& info) {
      std::string name = info.param.label;
      for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(NacosContrastLines, EscapesLabelValues) {
  std::vector<std::string> lines =
      ContrastLines("svc", "Zhang \"San\"\\x\ny", {{"p\"q", "1"}, {"r", "2"}}, Live(1, {{"p\"q", 1}}));
  const std::string person = "Zhang \\\"San\\\"\\\\x\\ny";
  EXPECT_EQ(lines, (std::vector<std::string>{Sum("1", "2", "0", person), Matched("p\\\"q", "1", "1", "2", person),
                                             Unmatched("r", "2")}));
}

// ---------------------------------------------------------------------------
// The baseline text and its place in the store

TEST(NacosMapToJson, SortedCompactEscaped) {
  EXPECT_EQ(MapToJson({}), "{}");
  EXPECT_EQ(MapToJson({{"b", "1"}, {"B", "2"}, {"a<&>", "3"}, {"q\"\\", "0"}}),
            R"({"B":"2","a\u003c\u0026\u003e":"3","b":"1","q\"\\":"0"})");
}

TEST_F(NacosStoreTest, WritebackserviceconfOverridesInMemoryOnly) {
  auto store = Load("[Svc]\nserviceList = {\"old\":\"1\"}\n");
  // The new baseline replaces serviceList in memory, and a lowercase path still finds it under
  // "Svc"; the file on disk keeps its old text.
  Writebackserviceconf("Svc", R"({"New":"2"})", *store);
  EXPECT_EQ(store->ReadTextTable("svc.servicelist"), (std::map<std::string, std::string>{{"New", "2"}}));
  std::ifstream in(dir_ + "/config.ini");
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file, "[Svc]\nserviceList = {\"old\":\"1\"}\n");
}

TEST_F(NacosStoreTest, FailedQueryKeepsBaseline) {
  // A port nothing listens on: the query fails and the baseline stays.
  int port = 0;
  {
    // Binding to port 0 makes the kernel choose a free loopback port, getsockname reads it back,
    // and closing the socket leaves nothing listening there.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::close(s);
  }
  auto store = Load("[global]\nnacosip=127.0.0.1\nnacosport=" + std::to_string(port) +
                    "\n[svc]\nserviceList = {\"keep\":\"1\"}\n");
  // The failed query returns an error, and serviceList keeps its exact old text.
  EXPECT_TRUE(Modifyonserviceconf("svc", *store).has_value());
  EXPECT_EQ(store->ReadText("svc.serviceList"), R"({"keep":"1"})");
}

}  // namespace
}  // namespace opsgate
