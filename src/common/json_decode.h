#pragma once

// Decoding of JSON request bodies into records. Every record decoder goes
// through here so that all endpoints read bodies the same way:
//  - only the first JSON value of the body is read; malformed JSON, a body cut
//    short or an empty body fills nothing and reports an error;
//  - an object member fills the field of the same name, matched exactly or,
//    failing that, without regard to ASCII case; other members are ignored;
//  - of a repeated member (in any letter case) the last one in the text wins;
//  - null leaves a field unchanged;
//  - a value of the wrong type leaves its field unchanged, the other fields are
//    still filled, and the first such error is reported at the end;
//  - bytes that are not valid UTF-8 inside strings read as U+FFFD.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace opsgate {

// Objects keep the order of their members in the text (last occurrence).
using JsonValue = nlohmann::ordered_json;

// Collects the first decoding error.
class DecodeErrors {
 public:
  void Add(std::string text) {
    if (!first_) first_ = std::move(text);
  }
  const Error& First() const { return first_; }

 private:
  Error first_;
};

// JSON type name of a value as used in error texts ("string", "number", ...).
std::string JsonTypeName(const JsonValue& v);

// Parses the first JSON value of `body`.
std::optional<JsonValue> ParseFirstJsonValue(std::string_view body, std::string* error);

// The fields of one record type, each with the way it is filled. Copies and
// moves are safe: fillers keep nothing of the object they were added to.
class JsonFields {
 public:
  // Fills a field from a non-null value; records type errors in `errors`.
  using Filler = std::function<void(const JsonValue&, DecodeErrors&)>;

  explicit JsonFields(std::string record_name) : record_(std::move(record_name)) {}

  JsonFields& Custom(std::string name, Filler filler);
  JsonFields& Text(std::string name, std::string* out);
  JsonFields& Int(std::string name, int64_t* out);
  JsonFields& TextList(std::string name, std::vector<std::string>* out);
  JsonFields& TextMap(std::string name, std::map<std::string, std::string>* out);

  // Fills the fields from `value`, which should be an object.
  void Fill(const JsonValue& value, DecodeErrors& errors) const;

  // The text of a type error for field `name`.
  std::string TypeError(const JsonValue& got, const std::string& name, const std::string& want) const;

 private:
  struct Field {
    std::string name;
    Filler fill;
  };
  const Field* Find(const std::string& member) const;

  std::string record_;
  std::vector<Field> fields_;
};

// The text of a type error for field `name` of `record`.
std::string TypeErrorText(const std::string& record, const JsonValue& got, const std::string& name,
                          const std::string& want);

// Parses `body` and fills `fields`; returns the parse error or the first type
// error, or none.
Error DecodeJsonBody(std::string_view body, const JsonFields& fields);

}  // namespace opsgate
