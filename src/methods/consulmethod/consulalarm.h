#pragma once

// Alert rules as entries of the Consul agent's key/value store, under
// "prometheus/rules/<name>".

#include <optional>
#include <string>
#include <string_view>

#include "common/resp.h"
#include "configstore/configer.h"
#include "methods/consulmethod/records.h"

namespace opsgate {

// The rule document, joined verbatim from the caller's values.
std::string RuleDocument(const Registration_Alarm& alarm);

// The member of the rule document that a caller's value broke out of, when
// the document is JSON of another shape than its template.
std::optional<std::string> RuleDocumentDeviation(std::string_view document);

// When the rule document is JSON of another shape than its template: the
// member of `alarm` that does not stay in its place (as "labels.project" for
// a nested one), else the member of the document where the shape differs.
std::optional<std::string> RefusedAlarmField(const Registration_Alarm& alarm, std::string_view document);

// Stores `alarm` under its name, creating or replacing the entry.
Resp ConsulregisterAlarm(const Configer& config, const Registration_Alarm& alarm);

// Deletes the entry of rule `alarmid`.
Resp ConsuldownlineAlarm(const Configer& config, const std::string& alarmid);

}  // namespace opsgate
