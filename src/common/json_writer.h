#pragma once

// The one JSON writer of the system. Output is compact; strings are escaped
// so that the text is safe inside HTML and valid UTF-8 whatever the input:
// '"' and '\\' with a backslash; \n \r \t by name; other control characters as
// \u00xx; '<' '>' '&' as \u003c \u003e \u0026; U+2028 and U+2029 escaped; each
// byte that is not part of valid UTF-8 as \ufffd. Objects given as
// nlohmann::json are written with their members in ascending byte order.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace opsgate {

// Appends `s` as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view s);

// Rendering of a JSON number: fixed notation for magnitudes in
// [1e-6, 1e21), shortest exponent form otherwise.
std::string FormatJsonNumber(double v);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Any parsed value; object members in ascending byte order of their names.
  template <typename BasicJson>
  JsonWriter& Value(const BasicJson& value);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  // One entry per open container: whether a member/element was written.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

template <typename BasicJson>
JsonWriter& JsonWriter::Value(const BasicJson& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<std::string, const BasicJson*>> members;
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      BeginObject();
      for (const auto& [name, member] : members) {
        Key(name);
        Value(*member);
      }
      return EndObject();
    }
    case nlohmann::json::value_t::array:
      BeginArray();
      for (const auto& element : value) Value(element);
      return EndArray();
    case nlohmann::json::value_t::string:
      return String(value.template get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return Bool(value.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Int(value.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      BeforeValue();
      out_ += std::to_string(value.template get<uint64_t>());
      return *this;
    case nlohmann::json::value_t::number_float:
      return Double(value.template get<double>());
    default:
      return Null();
  }
}

}  // namespace opsgate
