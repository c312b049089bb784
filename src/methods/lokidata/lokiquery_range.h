#pragma once

// Loki's answer to a range query, as far as the system reads it: the log
// lines sit in data → result[] → values[][1]. The statistics that Loki adds
// are not read.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace opsgate {

struct LokiQuery_range {
  struct StreamLabels {
    std::string ElasticEnv;
    std::string Environment;
    std::string Filename;
    std::string Hostname;
    std::string Job;
    std::string Project;
  };
  struct StreamResult {
    StreamLabels Stream;
    // Each entry: the timestamp in nanoseconds, then the log line.
    std::vector<std::vector<std::string>> Values;
  };
  struct QueryData {
    std::string ResultType;
    std::vector<StreamResult> Result;
  };

  std::string Status;
  QueryData Data;
};

// Fills `out` from a Loki answer body; members of an unexpected type are left
// empty and the rest is used. Returns the first decoding problem, or none.
Error DecodeLokiQuery_range(std::string_view body, LokiQuery_range* out);

// The log lines of every stream, in the answer's order; entries without a line
// are skipped.
std::vector<std::string> LokiQueryLines(const LokiQuery_range& answer);

}  // namespace opsgate
