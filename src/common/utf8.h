#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace opsgate {

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte
// there does not start one (overlong forms and surrogates are invalid).
size_t Utf8SequenceLength(std::string_view s, size_t i);

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view s);

}  // namespace opsgate
