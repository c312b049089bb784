#pragma once

// The form values of a request, as the removal endpoints read their ids.

#include <string>
#include <string_view>
#include <vector>

#include "server/http_types.h"

namespace opsgate {

// Every value of the form field `name`, in order: first those of a body sent
// as application/x-www-form-urlencoded, then those of the query string. Pairs
// that do not parse are skipped; the rest are kept.
std::vector<std::string> FormValues(const HttpRequest& request, std::string_view name);

}  // namespace opsgate
