#pragma once

// Small text helpers shared by the INI reader and the store's key lookup.

#include <string>
#include <string_view>
#include <vector>

namespace opsgate::confignames {

// White space as the configuration file knows it.
inline constexpr std::string_view kSpace = " \t\r\n\v\f";

// ASCII lowercase.
std::string Lower(std::string_view s);

// "a.b.c" → {"a", "b", "c"}; empty parts are kept.
std::vector<std::string> SplitDots(std::string_view s);

}  // namespace opsgate::confignames
