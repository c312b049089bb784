#pragma once

// Percent-encoding and decoding of URL parts, in one place.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace opsgate {

// A query value or name: blank as "+", everything but letters, digits and
// "-_.~" as %XX.
std::string QueryEscape(std::string_view s);

// One path segment: everything but letters, digits and "-_.~" as %XX; a
// segment that is exactly "." or ".." has its dots encoded too.
std::string PathSegmentEscape(std::string_view s);

// A whole path: like a segment, but "/", ";" and "," stay.
std::string PathEscape(std::string_view s);

// Decodes %XX sequences (and "+" as a blank when `plus_is_blank`); empty
// optional on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_blank);

// Splits "a=1&b=2" into decoded name/value pairs in order. Pairs with a
// malformed escape or a ";" are skipped; `error` gets the first such problem.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw, std::string* error);

}  // namespace opsgate
