#pragma once

// Monitoring targets as services of the Consul agent, each with one check.

#include <optional>
#include <string>
#include <string_view>

#include "common/resp.h"
#include "configstore/configer.h"
#include "methods/consulmethod/records.h"

namespace opsgate {

// True when the whole text is a mainland mobile number: "1", one of 3 to 9,
// then nine ASCII digits.
bool isPhoneNum(std::string_view phone);

// Id, App_type, Address and Port joined by "_": the id a removal names.
std::string ServiceId(const Registration_nformation& item);

// The service document, joined verbatim from the caller's values; "phone"
// is in its metadata only when isPhoneNum accepts it.
std::string ServiceDocument(const Registration_nformation& item);

// The member of the service document that a caller's value broke out of,
// when the document is JSON of another shape than its template.
std::optional<std::string> ServiceDocumentDeviation(const Registration_nformation& item,
                                                    std::string_view document);

// When the service document is JSON of another shape than its template: the
// member of `item` that does not stay in its place (its JSON name), else the
// member of the document where the shape differs.
std::optional<std::string> RefusedItemField(const Registration_nformation& item, std::string_view document);

// Registers `item` with the agent at global.consulipport.
Resp ConsulregisterItem(const Configer& config, const Registration_nformation& item);

// Deregisters the service `itemid`.
Resp ConsuldownlineItem(const Configer& config, const std::string& itemid);

}  // namespace opsgate
