/*
 * Writes compact JSON text into a string. AppendJsonString escapes byte by byte and checks
 * multi-byte UTF-8 with Utf8SequenceLength. FormatJsonNumber picks fixed or exponent notation.
 * JsonWriter appends tokens to out_, and BeforeValue places commas from the has_items_ stack and
 * the after_key_ flag. Inside an object, callers must alternate Key and a value and must close
 * each container they open; the End methods check nothing.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>

#include "common/utf8.h"

namespace opsgate {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A length of 0 means the bytes from i are not a valid sequence. Only this one byte is
    // replaced, and scanning resumes at the next byte.
    size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // Masking with 0xFE matches both A8 and A9. The third byte decides which code point is
      // written.
      AppendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string FormatJsonNumber(double v) {
  // NaN and the infinities have no JSON form.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  double abs = std::fabs(v);
  std::to_chars_result r;
  // Zero goes to the fixed branch and gives "0". For example, 1e-7 formats as "1e-07" and 1e21 as
  // "1e+21".
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" is written "1e-7".
    auto e = s.find('e');
    // to_chars writes at least two exponent digits. One leading zero is dropped, so "1e-07"
    // becomes "1e-7", while "1e+21" is left alone.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// A value right after a key needs no comma. Otherwise a comma goes before every item but the first
// of the open container. For example, BeginObject, Key("a"), Int(1), Key("b") gives {"a":1,"b":
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  has_items_.push_back(false);
  return *this;
}

// Pops whatever container is innermost, without checking that it is an object.
JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  has_items_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_items_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  has_items_.pop_back();
  return *this;
}

// Keys go through BeforeValue, so the comma between members is written before the key, and the
// value that follows is spared by after_key_.
JsonWriter& JsonWriter::Key(std::string_view name) {
  BeforeValue();
  AppendJsonString(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  BeforeValue();
  out_ += FormatJsonNumber(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

}  // namespace opsgate
