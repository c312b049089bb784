/*
 * Builds and sends one Loki range query and returns the log lines it finds. Getlogfromlokippre
 * turns the caller's clock reading and second texts into a nanosecond window through
 * LokiQueryWindow. It then builds the label selector, assembles the address with
 * BuildLokiQueryAddress and fetches it over HTTP. Selector and request failures come back in
 * LokiLogLines.error, while a reply that does not decode simply yields no lines. The integer
 * helpers work in __int128, so arithmetic on epoch nanoseconds cannot overflow before the final
 * clamp to int64_t.
 */
#include "methods/lokire/getlogfromloki.h"


#include <limits>

#include "common/http_client.h"
#include "common/log.h"
#include "common/urlenc.h"
#include "methods/lokidata/lokiquery_range.h"

namespace opsgate {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Cut down to the whole second (towards the past), in nanoseconds.
__int128 WholeSecond(__int128 nanos) {
  __int128 seconds = nanos / kNanosPerSecond;
  // Division truncates toward zero, so a negative remainder means the quotient must drop by one:
  // -1.5 s gives seconds -1 and remainder -0.5 s, hence -2 s.
  if (nanos % kNanosPerSecond < 0) --seconds;
  return seconds * kNanosPerSecond;
}

// Saturates instead of wrapping, so a window pushed past the int64_t range sticks at its limit.
int64_t Clamp(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// "name="value",…" from the label table, logging the selector as it grows.
Error BuildSelector(const nlohmann::json& label_list, std::string* selector) {
  // Refusing an empty table here also keeps the pop_back below from running on an empty selector.
  if (!label_list.is_object() || label_list.empty()) return Fail("label_list is empty: no stream selector");
  for (auto it = label_list.begin(); it != label_list.end(); ++it) {
    if (!it.value().is_string()) return Fail("label_list: the value of label \"" + it.key() + "\" is not a text");
    *selector += it.key() + "=\"" + it.value().get<std::string>() + "\",";
    LogLine("访问的loki接口是", *selector);
  }
  // Drops the comma after the last pair: a="x",b="y", becomes a="x",b="y", with pairs in the
  // table's iteration order.
  selector->pop_back();
  return std::nullopt;
}

}  // namespace

int64_t SecondsTextToNanos(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  __int128 whole = 0;
  __int128 fraction = 0;
  __int128 scale = kNanosPerSecond;
  bool digits = false;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    whole = whole * 10 + (text[i] - '0');
    // Stopping once the whole part passes int64_t max keeps the later multiplications by 10 and by
    // kNanosPerSecond within __int128.
    if (whole > std::numeric_limits<int64_t>::max()) return 0;
    digits = true;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && IsDigit(text[i]); ++i) {
      digits = true;
      // Only the first nine decimals count: "1.5" adds 5 × 10^8 for a total of 1 500 000 000 ns,
      // and digits after the ninth are read but ignored.
      if (scale > 1) {
        scale /= 10;
        fraction += (text[i] - '0') * scale;
      }
    }
  }
  // No digit at all ("", "-", ".") or a trailing character, as in "5s", gives 0.
  if (!digits || i != text.size()) return 0;
  __int128 nanos = whole * kNanosPerSecond + fraction;
  if (nanos > std::numeric_limits<int64_t>::max()) return 0;
  return static_cast<int64_t>(negative ? -nanos : nanos);
}

LokiWindow LokiQueryWindow(int64_t timenow_nanos, std::string_view latency, std::string_view scope) {
  // Example: with now at 1000.7 s, latency "300" and scope "60", start 700.7 s is cut to 700 s,
  // and end 760.7 s is cut to 760 s, then less 1 ns. An unreadable latency counts as 0, and a
  // negative one moves the window forward.
  __int128 start_point = static_cast<__int128>(timenow_nanos) - SecondsTextToNanos(latency);
  __int128 end_point = start_point + SecondsTextToNanos(scope);
  return LokiWindow{Clamp(WholeSecond(start_point)), Clamp(WholeSecond(end_point) - 1)};
}

LokiQueryAddress BuildLokiQueryAddress(const std::string& lokiipport, const std::string& selector,
                                       const std::string& lokire_string, const LokiWindow& window,
                                       const std::string& recordslimit) {
  const std::string base = "http://" + lokiipport + "/loki/api/v1/query_range?query=";
  const std::string query = "{" + selector + "}" + lokire_string;
  const std::string start = std::to_string(window.start);
  const std::string end = std::to_string(window.end);
  LokiQueryAddress address;
  // shown keeps the raw query so braces, quotes and filters read plainly in the log; only sent
  // goes on the wire.
  address.shown = base + query + "&start=" + start + "&end=" + end + "&limit=" + recordslimit;
  address.sent = base + QueryEscape(query) + "&start=" + QueryEscape(start) + "&end=" + QueryEscape(end) +
                 "&limit=" + QueryEscape(recordslimit);
  return address;
}

LokiLogLines Getlogfromlokippre(const std::string& lokiipport, const nlohmann::json& label_list,
                                std::chrono::system_clock::time_point timenow,
                                const std::string& latencycollectionseconds,
                                const std::string& collectionscopeseconds, const std::string& recordslimit,
                                const std::string& lokire_string) {
  LokiLogLines result;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(timenow.time_since_epoch()).count();
  const LokiWindow window = LokiQueryWindow(now, latencycollectionseconds, collectionscopeseconds);
  LogLine("开始时间：", window.start, "结束时间：", window.end);

  std::string selector;
  if (Error err = BuildSelector(label_list, &selector)) {
    LogLine(err);
    result.error = err;
    return result;
  }
  const LokiQueryAddress address = BuildLokiQueryAddress(lokiipport, selector, lokire_string, window, recordslimit);
  LogLine("访问的loki接口是", address.shown);

  HttpClientRequest request;
  request.method = "GET";
  request.url = address.sent;
  HttpClientResult answer = HttpExchange(request);
  // Each failure kind logs its own message, but the caller receives only the client's error text.
  if (!answer.ok()) {
    if (answer.error == HttpClientError::kBadRequest) {
      LogLine("wraps: create ", address.shown, "request  error.");
    } else if (answer.error == HttpClientError::kBodyRead) {
      LogLine("read resp error log read err.");
    } else {
      LogLine("Get", address.shown, " err.");
    }
    result.error = answer.error_text;
    return result;
  }

  // An answer that is not the expected JSON carries no lines; that is not a failure.
  LokiQuery_range decoded;
  (void)DecodeLokiQuery_range(answer.reply.body, &decoded);
  result.loglists = LokiQueryLines(decoded);
  PrintLine(result.loglists.size());
  return result;
}

}  // namespace opsgate
