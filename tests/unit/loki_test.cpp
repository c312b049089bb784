/*
 * Unit tests for the Loki helpers: reading decimal second texts, deriving a query window from a
 * shift and a scope, building the query_range address in shown and encoded form, rejecting bad
 * label tables before any request, decoding Loki's answer into lines, writing metric lines from
 * regex submatches, and building push bodies from forwarded records. Every time comes from a fixed
 * nanosecond instant passed in through At, so no result depends on the clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "methods/lokidata/lokipush.h"
#include "methods/lokidata/lokiquery_range.h"
#include "methods/lokire/getlogfromloki.h"
#include "methods/lokire/logmetrics.h"

namespace opsgate {
namespace {

using Matches = std::vector<std::vector<std::string>>;

// kSecond is nanoseconds per second; kNow carries a 0.7 s fraction so that cutting to the whole
// second shows in the results.
constexpr int64_t kSecond = 1000000000;
// 1700000000.7 s after the epoch.
constexpr int64_t kNow = 1700000000 * kSecond + 700000000;

// duration_cast truncates when the system clock ticks more coarsely than a nanosecond.
std::chrono::system_clock::time_point At(int64_t nanos) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos)));
}

// --- Query window and address ------------------------------------------------

struct SecondsCase {
  const char* text;
  int64_t nanos;
};

class SecondsTextTest : public ::testing::TestWithParam<SecondsCase> {};

// The expected values are in nanoseconds, so 1.5 s reads as 1500000000.
TEST_P(SecondsTextTest, ReadsDecimalSecondsOrZero) {
  EXPECT_EQ(SecondsTextToNanos(GetParam().text), GetParam().nanos) << GetParam().text;
}

// An optional sign, digits and at most one dot are accepted; digits past the ninth decimal place
// are dropped without rounding, so 0.0000000019 gives 1 ns. Spaces, units, exponents, a lone dot,
// a second dot, or a value whose nanoseconds exceed int64, as with 99999999999 s, all give 0.
INSTANTIATE_TEST_SUITE_P(Texts, SecondsTextTest,
                         ::testing::Values(SecondsCase{"300", 300 * kSecond}, SecondsCase{"1.5", 1500000000},
                                           SecondsCase{".25", 250000000}, SecondsCase{"5.", 5 * kSecond},
                                           SecondsCase{"+2", 2 * kSecond}, SecondsCase{"-2", -2 * kSecond},
                                           SecondsCase{"0.0000000019", 1}, SecondsCase{"", 0},
                                           SecondsCase{".", 0}, SecondsCase{"abc", 0}, SecondsCase{"1m", 0},
                                           SecondsCase{" 5", 0}, SecondsCase{"1.2.3", 0},
                                           SecondsCase{"1e3", 0}, SecondsCase{"99999999999", 0}));

struct WindowCase {
  const char* latency;
  const char* scope;
  int64_t start;
  int64_t end;
};

class WindowTest : public ::testing::TestWithParam<WindowCase> {};

// At kNow = 1700000000.7 s with shift 300 and scope 60, now minus the shift is 1699999700.7 s, cut
// to 1699999700 s, and the end falls one nanosecond before 1699999760 s.
TEST_P(WindowTest, CutsBothEndsToTheSecond) {
  const WindowCase& c = GetParam();
  LokiWindow window = LokiQueryWindow(kNow, c.latency, c.scope);
  EXPECT_EQ(window.start, c.start);
  EXPECT_EQ(window.end, c.end);
}

// An unreadable shift counts as zero, and a negative shift moves the window later than now.
INSTANTIATE_TEST_SUITE_P(
    Windows, WindowTest,
    ::testing::Values(WindowCase{"300", "60", 1699999700000000000, 1699999759999999999},
                      // No shift: the window starts at now cut to the second.
                      WindowCase{"", "60", 1700000000000000000, 1700000059999999999},
                      // No scope: the end lies just before the start.
                      WindowCase{"abc", "", 1700000000000000000, 1699999999999999999},
                      // Each end is cut on its own.
                      WindowCase{"0.5", "1.5", 1700000000000000000, 1700000000999999999},
                      WindowCase{"0.8", "1", 1699999999000000000, 1699999999999999999},
                      WindowCase{"-10", "5", 1700000010000000000, 1700000014999999999}));

// The shown form wraps the selector in braces and appends the filters and the limit raw, while the
// sent form percent-encodes the query and limit values (a space becomes "+"), so "5&x=1" stays one
// limit value when sent. Start and end are the window's nanosecond integers.
TEST(LokiQueryAddressTest, BuildsTheAddressAndSendsItEncoded) {
  LokiWindow window = LokiQueryWindow(kNow, "300", "60");
  LokiQueryAddress address =
      BuildLokiQueryAddress("loki:3100", "job=\"orders\",env=\"prod\"", "|~`Exception`!~`timeout`", window, "100");
  EXPECT_EQ(address.shown,
            "http://loki:3100/loki/api/v1/query_range?query={job=\"orders\",env=\"prod\"}|~`Exception`!~`timeout`"
            "&start=1699999700000000000&end=1699999759999999999&limit=100");
  EXPECT_EQ(address.sent,
            "http://loki:3100/loki/api/v1/query_range?query=%7Bjob%3D%22orders%22%2Cenv%3D%22prod%22%7D"
            "%7C~%60Exception%60%21~%60timeout%60&start=1699999700000000000&end=1699999759999999999&limit=100");

  LokiQueryAddress bare = BuildLokiQueryAddress("h:1", "a=\"b c\"", "", window, "5&x=1");
  EXPECT_EQ(bare.shown,
            "http://h:1/loki/api/v1/query_range?query={a=\"b c\"}&start=1699999700000000000"
            "&end=1699999759999999999&limit=5&x=1");
  EXPECT_EQ(bare.sent,
            "http://h:1/loki/api/v1/query_range?query=%7Ba%3D%22b+c%22%7D&start=1699999700000000000"
            "&end=1699999759999999999&limit=5%26x%3D1");
}

struct SelectorCase {
  const char* label_list;
  const char* error;
};

class SelectorErrorTest : public ::testing::TestWithParam<SelectorCase> {};

// Port 1 refuses connections: a request would give a connection error instead.
TEST_P(SelectorErrorTest, FailsWithoutARequest) {
  // Only the label table varies between cases; the check on it must fail before any connection is
  // attempted, leaving loglists empty.
  LokiLogLines got = Getlogfromlokippre("127.0.0.1:1", nlohmann::json::parse(GetParam().label_list), At(kNow), "0",
                                        "60", "10", "");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(*got.error, GetParam().error);
  EXPECT_TRUE(got.loglists.empty());
}

// Either an empty table or a label whose value is not text is rejected; the message names "job"
// even though label "a" before it is valid.
INSTANTIATE_TEST_SUITE_P(
    Tables, SelectorErrorTest,
    ::testing::Values(SelectorCase{"{}", "label_list is empty: no stream selector"},
                      SelectorCase{R"({"a":"x","job":7})", "label_list: the value of label \"job\" is not a text"},
                      SelectorCase{R"({"job":{"x":"y"}})", "label_list: the value of label \"job\" is not a text"}));

// --- Loki's answer -------------------------------------------------------------

TEST(LokiQueryRangeTest, TakesTheLinesOfEveryStreamInOrder) {
  // "Data" is spelled with a capital, yet it is still found. Entries without a line ("8") are
  // skipped, extra elements after the line are ignored, and a number as the line ("6") is skipped.
  const char* body = R"({"status":"success","Data":{"resultType":"streams","result":[
      {"stream":{"job":"a","filename":"x.log"},"values":[["3","a3"],["1","a1"]]},
      {"stream":{"job":"b"},"values":[["9","b9"],["8"],["7","b7",""],["6",6],["5","b5"]]}],
      "stats":{"summary":{"bytesProcessedPerSecond":12}}}})";
  LokiQuery_range answer;
  Error err = DecodeLokiQuery_range(body, &answer);
  EXPECT_TRUE(err.has_value());  // the number in the fourth entry
  EXPECT_EQ(answer.Status, "success");
  EXPECT_EQ(answer.Data.ResultType, "streams");
  ASSERT_EQ(answer.Data.Result.size(), 2u);
  EXPECT_EQ(answer.Data.Result[0].Stream.Filename, "x.log");
  // Lines keep stream order and each stream's own order, not timestamp order: "a3" stays before
  // "a1".
  EXPECT_EQ(LokiQueryLines(answer), (std::vector<std::string>{"a3", "a1", "b9", "b7", "", "b5"}));
}

TEST(LokiQueryRangeTest, AnAnswerOfAnotherShapeHasNoLines) {
  // Empty or non-JSON text, a data field that is not an object, and a result that is an object all
  // yield no lines; the decode error is ignored on purpose here.
  for (const char* body : {"", "not json", "parse error: unexpected end", R"({"data":"x"})",
                           R"({"status":"error","data":{"result":{"values":[]}}})"}) {
    LokiQuery_range answer;
    (void)DecodeLokiQuery_range(body, &answer);
    EXPECT_TRUE(LokiQueryLines(answer).empty()) << body;
  }
}

// --- Metric lines ---------------------------------------------------------------

TEST(LogMetricsTest, WorkedExampleLines) {
  // Group 1 feeds label "level" and group 2 feeds "cls"; the whole match is not used as a label
  // value.
  RE2 pattern("(ERROR) .*?(\\w+Exception)");
  const std::vector<std::string> labels = {"level", "cls"};
  // Each include pattern becomes |~ in backquotes, followed by each exclude as !~.
  const std::string filters = LokiFilterChain({"Exception"}, {"timeout"});
  EXPECT_EQ(filters, "|~`Exception`!~`timeout`");

  // The count line is named errorlognum and carries the app name and filter chain; each detail
  // line is named after the app, carries re and flag, then one entry per label, and has the value
  // 1.
  std::string text = ErrorLogCountLine("orderapi", filters, 2);
  text += ErrorLogDetailLines("orderapi", filters, 1, labels,
                              FindSubmatches(pattern, "ERROR order 17: java.lang.NullPointerException", 3));
  text += ErrorLogDetailLines("orderapi", filters, 2, labels,
                              FindSubmatches(pattern, "ERROR read failed: IOException", 3));
  EXPECT_EQ(text,
            "errorlognum{name=\"orderapi\",type=\"|~`Exception`!~`timeout`\"} 2\n"
            "orderapi{re=\"|~`Exception`!~`timeout`\",flag=\"1\",level=\"ERROR\",cls=\"NullPointerException\"} 1\n"
            "orderapi{re=\"|~`Exception`!~`timeout`\",flag=\"2\",level=\"ERROR\",cls=\"IOException\"} 1\n");
}

TEST(LogMetricsTest, DetailLineShapesAndEscaping) {
  const std::string filters = LokiFilterChain({"\\d+", "a"}, {});
  EXPECT_EQ(filters, "|~`\\d+`|~`a`");
  // Groups and label names pair up: one entry each, values escaped.
  EXPECT_EQ(ErrorLogDetailLines("app", filters, 4, {"msg"}, Matches{{"say \"hi\"\\", "\"hi\"\\"}}),
            "app{re=\"|~`\\\\d+`|~`a`\",flag=\"4\",msg=\"\\\"hi\\\"\\\\\"} 1\n");
  // Another shape: a closed line without label entries.
  EXPECT_EQ(ErrorLogDetailLines("app", "", 5, {"a", "b"}, Matches{{"x", "y"}, {"z", "w"}}),
            "app{re=\"\",flag=\"5\"} 1\napp{re=\"\",flag=\"5\"} 1\n");
  // Zero labels with zero groups give a line without label entries.
  EXPECT_EQ(ErrorLogDetailLines("app", "", 6, {}, Matches{{"x"}}), "app{re=\"\",flag=\"6\"} 1\n");
  // No matches give no text at all, not an empty line.
  EXPECT_EQ(ErrorLogDetailLines("app", "", 7, {"a"}, Matches{}), "");
  EXPECT_EQ(ErrorLogCountLine("app", "", 3), "errorlognum{name=\"app\",type=\"\"} 3\n");
}

struct FindCase {
  const char* pattern;
  const char* text;
  size_t limit;
  Matches expected;
};

class FindSubmatchesTest : public ::testing::TestWithParam<FindCase> {};

// Each match is its whole text followed by every group, with an unmatched group as ""; at most
// limit matches are kept.
TEST_P(FindSubmatchesTest, SuccessiveNonOverlappingMatches) {
  const FindCase& c = GetParam();
  RE2 pattern(c.pattern);
  ASSERT_TRUE(pattern.ok());
  EXPECT_EQ(FindSubmatches(pattern, c.text, c.limit), c.expected) << c.pattern << " on " << c.text;
}

// For x* on "axxb": an empty match at 0, one step to "xx" ending at 3, the empty match at 3 is
// skipped as it follows a match, then an empty match at the end. In "é" the step covers both
// bytes, giving two matches.
INSTANTIATE_TEST_SUITE_P(
    Patterns, FindSubmatchesTest,
    ::testing::Values(
        // One label name: at most two matches per line.
        FindCase{"E(\\d)", "E1 E2 E3", 2, {{"E1", "1"}, {"E2", "2"}}},
        FindCase{"(a)|(b)", "b", 3, {{"b", "", "b"}}},
        // The empty pattern matches once at the start.
        FindCase{"", "abc", 1, {{""}}},
        // An empty match right after a match is skipped; empty matches step one character.
        FindCase{"x*", "axxb", 9, {{""}, {"xx"}, {""}}},
        FindCase{"x*", "é", 9, {{""}, {""}}},
        FindCase{"^a", "aaa", 3, {{"a"}}},
        FindCase{"z", "abc", 3, {}}));

// --- Forwarded records ----------------------------------------------------------

TEST(LokiPushTest, LineTimeFormat) {
  std::tm t{};
  t.tm_year = 2023 - 1900;
  // tm_mon counts from zero, so 10 is November, and tm_year counts from 1900.
  t.tm_mon = 10;
  t.tm_mday = 4;
  t.tm_hour = 2;
  t.tm_min = 3;
  t.tm_sec = 5;
  // Milliseconds are printed as three digits with trailing zeros trimmed: 120 gives ".12" and 100
  // gives ".1", while 0 drops the dot too.
  EXPECT_EQ(FormatLokiLineTime(t, 120), "2023-11-04 02:03:05.12");
  EXPECT_EQ(FormatLokiLineTime(t, 7), "2023-11-04 02:03:05.007");
  EXPECT_EQ(FormatLokiLineTime(t, 100), "2023-11-04 02:03:05.1");
  EXPECT_EQ(FormatLokiLineTime(t, 0), "2023-11-04 02:03:05");
}

// Only the part after the 19-character date and time is compared, so the local time zone does not
// matter.
TEST(LokiPushTest, MillisecondsAreTruncated) {
  const int64_t base = 1700000000 * kSecond;
  EXPECT_EQ(CurrentTimeFormat(At(base + 120000000)).substr(19), ".12");
  // 7999999 ns is cut to 7 ms rather than rounded to 8.
  EXPECT_EQ(CurrentTimeFormat(At(base + 7999999)).substr(19), ".007");
  // 400000 ns is under one millisecond, so no fraction is written and only the 19 characters
  // remain.
  EXPECT_EQ(CurrentTimeFormat(At(base + 400000)).size(), 19u);
}

TEST(LokiPushTest, PushBodyCarriesOneStreamWithOneEntry) {
  ReceiveDataUploadedToLoki record;
  ASSERT_FALSE(DecodeReceiveDataUploadedToLoki(
      R"({"type":"ERROR","content":"payment failed","Labels":{"project":"shop","hostname":"node7",
          "filename":"app.log","host":"node7","elasticEnv":"prod","environment":"prod","job":"orders"}})",
      &record));
  const auto instant = At(1700000000123000000);
  // The stream's labels come from the record's Labels; the one value pairs the instant in epoch
  // nanoseconds with the formatted time, the type and the content, joined by single spaces.
  LokiPushData data = NewLokiPushData(record, instant);
  ASSERT_EQ(data.streams.size(), 1u);
  ASSERT_EQ(data.streams[0].values.size(), 1u);
  EXPECT_EQ(data.streams[0].values[0],
            (std::vector<std::string>{"1700000000123000000", CurrentTimeFormat(instant) + " ERROR payment failed"}));

  // The body as Loki receives it, with the line of a process whose local time is UTC.
  data.streams[0].values[0][1] = "2023-11-14 22:13:20.123 ERROR payment failed";
  // Stream labels are written in the record's field order, not alphabetically.
  EXPECT_EQ(EncodeLokiPushData(data),
            R"({"streams":[{"stream":{"project":"shop","hostname":"node7","filename":"app.log","host":"node7",)"
            R"("elasticEnv":"prod","environment":"prod","job":"orders"},)"
            R"("values":[["1700000000123000000","2023-11-14 22:13:20.123 ERROR payment failed"]]}]})");
}

TEST(LokiPushTest, RecordDecoding) {
  ReceiveDataUploadedToLoki lower;
  // Names match in any letter case, inside Labels as well.
  EXPECT_FALSE(DecodeReceiveDataUploadedToLoki(R"({"TYPE":"t","labels":{"Job":"j","host":"h"}})", &lower));
  EXPECT_EQ(lower.Type, "t");
  EXPECT_EQ(lower.Labels.Job, "j");
  EXPECT_EQ(lower.Labels.Host, "h");

  // A label of the wrong type is reported; the rest is kept.
  ReceiveDataUploadedToLoki mixed;
  Error err = DecodeReceiveDataUploadedToLoki(R"({"content":"c","Labels":{"project":1,"job":"j"}})", &mixed);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("ReceiveDataUploadedToLoki.Labels.project"), std::string::npos) << *err;
  EXPECT_EQ(mixed.Content, "c");
  EXPECT_EQ(mixed.Labels.Job, "j");

  // Without a body everything stays empty, and the line is the time and two blanks.
  ReceiveDataUploadedToLoki empty;
  // An empty body is reported as an error, yet it still leaves a usable empty record.
  EXPECT_TRUE(DecodeReceiveDataUploadedToLoki("", &empty).has_value());
  const auto instant = At(kNow);
  EXPECT_EQ(NewLokiPushData(empty, instant).streams[0].values[0][1], CurrentTimeFormat(instant) + "  ");
}

}  // namespace
}  // namespace opsgate
