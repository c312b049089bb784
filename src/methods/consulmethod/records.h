#pragma once

// The records that callers send to register and remove targets and alert
// rules, and their JSON decoders.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_decode.h"

namespace opsgate {

// One monitoring target. Every field is text; a member that is not a JSON
// string leaves its field empty.
struct Registration_nformation {
  std::string Id;        // "id"
  std::string Group;     // "group"
  std::string Address;   // "address"
  std::string Port;      // "port", decimal text
  std::string Tags;      // "tags", one tag
  std::string Phone;     // "phone"
  std::string Env;       // "env"
  std::string M_type;    // "m_type", kind of health check
  std::string App_type;  // "App_type"
};

struct Registration_nformations {
  std::vector<Registration_nformation> Values;  // "values"
};

// Service ids to remove; the member is matched through the field name
// "Itemids" in any letter case.
struct Ddownline_nformations {
  std::vector<std::string> Itemids;
};

struct Alarm_Labels {
  std::string Severity;  // "severity"
  std::string Env;       // "env"
  std::string Project;   // matched through the field name, any letter case
};

struct Alarm_Annotations {
  std::string Description;  // "description"
  std::string Summary;      // "summary"
};

// One alert rule, stored under "prometheus/rules/<Alert>".
struct Registration_Alarm {
  std::string Alert;  // "alert"
  std::string Expr;   // "expr"
  std::string For;    // "for"
  Alarm_Labels Labels;            // "labels"
  Alarm_Annotations Annotations;  // "annotations"
};

struct Registration_Alarms {
  std::vector<Registration_Alarm> Values;  // "values"
};

// Fill one record from a decoded JSON value (an element of "values").
void FillRegistration(const JsonValue& value, Registration_nformation* out, DecodeErrors& errors);
void FillAlarm(const JsonValue& value, Registration_Alarm* out, DecodeErrors& errors);

// Each fills `out` (which the caller gives fresh) from the first JSON value
// of `body` and returns the decoding error, if any; what could be decoded is
// kept.
Error DecodeRegistration(std::string_view body, Registration_nformation* out);
Error DecodeRegistrations(std::string_view body, Registration_nformations* out);
Error DecodeDownlines(std::string_view body, Ddownline_nformations* out);
Error DecodeAlarm(std::string_view body, Registration_Alarm* out);
Error DecodeAlarms(std::string_view body, Registration_Alarms* out);

}  // namespace opsgate
