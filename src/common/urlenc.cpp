/*
 * Percent-encodes URL parts and decodes them. Escape keeps unreserved bytes plus a caller-given
 * set, writes a blank as '+' for query text, and turns every other byte into uppercase %XX.
 * PercentDecode reverses this, and ParseQuery splits a query on '&' and decodes each name and
 * value.
 */
#include "common/urlenc.h"

#include <cctype>
#include <cstring>

namespace opsgate {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string Escape(std::string_view s, const char* also_kept, bool blank_as_plus) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // The c != 0 test is needed because strchr also finds the terminating NUL, so a zero byte
    // would otherwise be kept. It is written as %00 instead.
    if (Unreserved(c) || (c != 0 && std::strchr(also_kept, c) != nullptr)) {
      out += ch;
    } else if (c == ' ' && blank_as_plus) {
      out += '+';
    } else {
      // For example, a blank in a path gives "%20", and the byte 0xE9 gives "%E9".
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, "", true); }

std::string PathSegmentEscape(std::string_view s) {
  // "." and ".." would be resolved away by the peer's path cleaning.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return Escape(s, "", false);
}

std::string PathEscape(std::string_view s) { return Escape(s, "$&+:=@/;,", false); }

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the '%'. For example, a trailing "%4" fails the whole decode.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // An escaped "%2B" yields a literal '+'. Only a raw '+' turns into a blank.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw, std::string* error) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // The whole pair is dropped and later pairs are still read. Only the first problem is
    // recorded, and only if error starts out empty.
    if (part.find(';') != std::string_view::npos) {
      if (error && error->empty()) *error = "invalid semicolon separator in query";
      continue;
    }
    // Empty parts, as in "a&&b" or a trailing '&', are skipped without error.
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    // A part without '=', such as "flag", gets an empty value.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto n = PercentDecode(name, true);
    auto v = PercentDecode(value, true);
    if (!n || !v) {
      if (error && error->empty()) *error = "invalid URL escape in query";
      continue;
    }
    out.emplace_back(std::move(*n), std::move(*v));
  }
  return out;
}

}  // namespace opsgate
