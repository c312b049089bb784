#pragma once

// The error-log metrics job: for every configured log name, the error lines
// of the current window are fetched from Loki, counted and matched against the
// log's pattern, written to LogStatus.txt and pushed to the Pushgateway job
// "<log>metrics_errors".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "common/resp.h"
#include "configstore/configer.h"

namespace opsgate {

inline constexpr const char* kLogStatusFile = "LogStatus.txt";

// "|~`inc1`|~`inc2`!~`exc1`": include filters first, then exclude filters.
std::string LokiFilterChain(const std::vector<std::string>& include, const std::vector<std::string>& exclude);

// Up to `limit` successive non-overlapping matches of `pattern` in `text`,
// each as the whole match followed by its groups (empty for a group that took
// no part). An empty match right after the previous match is skipped.
std::vector<std::vector<std::string>> FindSubmatches(const RE2& pattern, std::string_view text, size_t limit);

// errorlognum{name="<log>",type="<filters>"} <count>
std::string ErrorLogCountLine(const std::string& log, const std::string& filters, size_t count);

// One line per match: <log>{re="<filters>",flag="<flag>",<label>="<group>",…} 1.
// A match whose groups do not pair up with the label names gets no label
// entries.
std::string ErrorLogDetailLines(const std::string& log, const std::string& filters, int64_t flag,
                                const std::vector<std::string>& label_names,
                                const std::vector<std::vector<std::string>>& matches);

// Runs the job once with the settings of `config`. Calls run one at a time.
// Gives the answer, or none when the call ends without one (a failed write).
std::optional<Resp> RunTargetlogMetrics(const Configer& config);

}  // namespace opsgate
