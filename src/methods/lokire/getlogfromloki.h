#pragma once

// The range query that feeds the error-log metrics job: the lines of one time
// window that carry a set of stream labels and pass a chain of line filters.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace opsgate {

// Nanoseconds since the Unix epoch; `end` is the last nanosecond inside.
struct LokiWindow {
  int64_t start = 0;
  int64_t end = 0;
};

// A text such as "300" or "1.5" read as seconds, in nanoseconds; 0 for a text
// that does not read as a decimal number of seconds.
int64_t SecondsTextToNanos(std::string_view text);

// The window that lies `latency` seconds back from `timenow_nanos` and lasts
// `scope` seconds: both ends cut to the whole second, the end then less one.
LokiWindow LokiQueryWindow(int64_t timenow_nanos, std::string_view latency, std::string_view scope);

struct LokiQueryAddress {
  std::string shown;  // as built, for the log
  std::string sent;   // with the query's parameter values percent-encoded
};

LokiQueryAddress BuildLokiQueryAddress(const std::string& lokiipport, const std::string& selector,
                                       const std::string& lokire_string, const LokiWindow& window,
                                       const std::string& recordslimit);

struct LokiLogLines {
  std::vector<std::string> loglists;  // empty when `error` is set
  Error error;
};

// Queries Loki at `lokiipport` once. `label_list` maps label names to texts;
// an empty table or a value that is not a text fails without a request.
LokiLogLines Getlogfromlokippre(const std::string& lokiipport, const nlohmann::json& label_list,
                                std::chrono::system_clock::time_point timenow,
                                const std::string& latencycollectionseconds,
                                const std::string& collectionscopeseconds, const std::string& recordslimit,
                                const std::string& lokire_string);

}  // namespace opsgate
