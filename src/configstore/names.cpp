/*
 * Lowercases ASCII letters and splits dotted names into parts, both byte by byte, so bytes outside
 * A to Z, UTF-8 included, pass through unchanged.
 */
#include "configstore/names.h"

namespace opsgate::confignames {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> SplitDots(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      // No dot is left, so the rest becomes the last part even when it is empty: "a." gives {"a",
      // ""} and "" gives {""}.
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace opsgate::confignames
