#pragma once

#include <optional>
#include <string>

namespace opsgate {

// The outcome of an operation that gives nothing back: no value means success,
// otherwise the text of the failure.
using Error = std::optional<std::string>;

inline Error Fail(std::string text) { return Error(std::move(text)); }

}  // namespace opsgate
