#pragma once

// A log record posted to the forwarding endpoint, and the push body that
// carries it to Loki as one entry of one stream.

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace opsgate {

// The seven stream labels of a forwarded record, in the order they are sent.
struct LokiRecordLabels {
  std::string Project;
  std::string Hostname;
  std::string Filename;
  std::string Host;
  std::string ElasticEnv;
  std::string Environment;
  std::string Job;
};

struct ReceiveDataUploadedToLoki {
  std::string Type;
  std::string Content;
  LokiRecordLabels Labels;
};

// Fills `out` from a request body; whatever decodes is kept. Returns the
// decoding error, or none.
Error DecodeReceiveDataUploadedToLoki(std::string_view body, ReceiveDataUploadedToLoki* out);

struct LokiPushData {
  using Stream = LokiRecordLabels;
  struct Streams {
    Stream stream;
    // Each entry: the timestamp in nanoseconds, then the log line.
    std::vector<std::vector<std::string>> values;
  };
  std::vector<Streams> streams;
};

// One stream with the record's labels and one entry stamped with `instant`:
// "<local time> <type> <content>".
LokiPushData NewLokiPushData(const ReceiveDataUploadedToLoki& record, std::chrono::system_clock::time_point instant);

// Compact JSON, members in record order.
std::string EncodeLokiPushData(const LokiPushData& data);

// "YYYY-MM-DD HH:MM:SS" plus, when the milliseconds are not zero, "." and the
// milliseconds without trailing zeros.
std::string FormatLokiLineTime(const std::tm& local, int milliseconds);

// `instant` in the process's local time zone, formatted as above.
std::string CurrentTimeFormat(std::chrono::system_clock::time_point instant);

// Nanoseconds since the Unix epoch, in decimal.
std::string CurrentTimestamp(std::chrono::system_clock::time_point instant);

}  // namespace opsgate
