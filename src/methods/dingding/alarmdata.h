#pragma once

// The notification that Alertmanager posts to its webhook receivers: one
// batch of alerts with the labels and annotations they have in common.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace opsgate {

struct AlarmGroupLabels {
  std::string Alertname;
};

struct AlarmCommonLabels {
  std::string Alertname;
  std::string App;
  std::string Env;
  std::string Instance;
  std::string Job;
  std::string MType;
  std::string Project;
  std::string Severity;
};

struct AlarmAnnotations {
  std::string Description;
  std::string Summary;
};

struct AlarmLabels {
  std::string Alertname;
  std::string App;
  std::string Env;
  std::string Instance;
  std::string Job;
  std::string MType;
  std::string Phone;
  std::string Project;
  std::string Severity;
};

struct AlarmAlert {
  std::string Status;
  AlarmLabels Labels;
  AlarmAnnotations Annotations;
  // Points in time as RFC 3339 text, kept as received; empty until set.
  std::string StartsAt;
  std::string EndsAt;
  std::string GeneratorURL;
  std::string Fingerprint;
};

struct Alarmdata {
  std::string Receiver;
  std::string Status;
  std::vector<AlarmAlert> Alerts;
  AlarmGroupLabels GroupLabels;
  AlarmCommonLabels CommonLabels;
  AlarmAnnotations CommonAnnotations;
  std::string ExternalURL;
  std::string Version;
  std::string GroupKey;
  int64_t TruncatedAlerts = 0;
};

// Fills `out` from the first JSON value of `body` by the common decoding
// rules. Times must be RFC 3339 texts; any other value leaves its field
// unchanged and is reported like a value of the wrong type.
Error DecodeAlarmdata(std::string_view body, Alarmdata* out);

// The whole record on one line: every field by name, in declaration order,
// texts quoted (so line breaks inside them stay on the line), unset times as
// the zero time.
std::string RenderAlarmdata(const Alarmdata& data);

// `s` in double quotes; '"' and '\' escaped with a backslash, tab, line feed
// and carriage return by name, other control bytes as \xNN.
std::string QuoteText(std::string_view s);

// Whether `s` is an RFC 3339 date and time ("2024-05-01T10:20:30.5+08:00").
bool IsRfc3339Time(std::string_view s);

}  // namespace opsgate
