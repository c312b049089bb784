/*
 * Reads a request body into a JsonValue and fills registered record fields from it.
 * ParseFirstJsonValue first replaces invalid UTF-8 and lone surrogate escapes, then runs the
 * nlohmann SAX parser into OrderedBuilder, which keeps only the last occurrence of a repeated
 * member name. JsonFields gathers name and filler pairs through Custom and the typed helpers. Fill
 * walks the object's members in order, looks each name up exactly and then without ASCII case, and
 * calls the filler, which reports type errors to a DecodeErrors. DecodeJsonBody chains parsing and
 * filling and returns the first error.
 */
#include "common/json_decode.h"

#include <cctype>
#include <limits>
#include <unordered_map>

#include "common/utf8.h"

namespace opsgate {

namespace {

// Folds each byte with std::tolower, so under the default C locale only ASCII letters match across
// case. Names of different lengths never match.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Builds a JsonValue from parser events. A member name met again in the same
// object moves to the end with its new value, so that walking an object in
// order replays the text's last occurrences in their order. The members of an
// open object are collected first and the object is made once it closes, so
// that building takes time in proportion to the size of the text.
class OrderedBuilder : public nlohmann::json_sax<JsonValue> {
 public:
  explicit OrderedBuilder(JsonValue& root) : root_(root) {}

  bool null() override { return Put(JsonValue(nullptr)) != nullptr; }
  bool boolean(bool v) override { return Put(JsonValue(v)) != nullptr; }
  bool number_integer(number_integer_t v) override { return Put(JsonValue(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return Put(JsonValue(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return Put(JsonValue(v)) != nullptr; }
  bool string(string_t& v) override { return Put(JsonValue(v)) != nullptr; }
  // Returning false stops the parse, and sax_parse then reports failure.
  bool binary(binary_t&) override { return false; }

  // The empty object is placed in its parent at once, which fixes its position. Its members
  // collect in Open.members until end_object builds the real object and stores it here.
  bool start_object(std::size_t) override {
    JsonValue* slot = Put(JsonValue::object());
    // Pushing may move the Open records to new storage. Moving a vector keeps its buffer, so slot
    // pointers into a parent's members stay valid.
    stack_.push_back(Open{slot, true, {}});
    return true;
  }
  // Only the latest name is kept: the value that follows calls Put, which pairs it with key_
  // before the next key can overwrite it.
  bool key(string_t& name) override {
    key_ = name;
    return true;
  }
  // Keeps each name only at its last index, in text order. For example, members a=1, b=2, a=3 give
  // last = {a:1 → 2, b → 1}, keep = {false, true, true}, and the object becomes {b:2, a:3}. Fill
  // walks members in this order, so a later member whose name differs only in case still overrides
  // an earlier one.
  bool end_object() override {
    Open open = std::move(stack_.back());
    stack_.pop_back();
    auto& members = open.members;
    // The string_view keys point into the members' own strings. Those strings stay in place until
    // the moves below, and the map is no longer read by then.
    std::unordered_map<std::string_view, size_t> last;
    last.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) last[members[i].first] = i;
    std::vector<bool> keep(members.size());
    for (const auto& [name, index] : last) keep[index] = true;
    JsonValue object = JsonValue::object();
    // Appending to the ordered map's underlying vector skips the per-insert duplicate search. That
    // keeps building linear, and the names are already unique here.
    auto& entries = *object.get_ptr<JsonValue::object_t*>();
    entries.reserve(last.size());
    for (size_t i = 0; i < members.size(); ++i) {
      if (keep[i]) entries.emplace_back(std::move(members[i].first), std::move(members[i].second));
    }
    *open.value = std::move(object);
    return true;
  }
  bool start_array(std::size_t) override {
    JsonValue* slot = Put(JsonValue::array());
    stack_.push_back(Open{slot, false, {}});
    return true;
  }
  // Array elements were already pushed into the value in place, so closing only drops the record.
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // Keeps the parser's message for ParseFirstJsonValue. Returning false ends the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // An open container: arrays grow in place, objects collect their members.
  struct Open {
    JsonValue* value;
    bool object;
    std::vector<std::pair<std::string, JsonValue>> members;
  };

  // Places `v` where the parser is and returns a pointer to it. The pointer
  // stays valid while the value is open: its parent does not grow until then.
  JsonValue* Put(JsonValue v) {
    // With nothing open, the value is the document's top-level value.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open& parent = stack_.back();
    if (!parent.object) {
      // The parent array gets no other element while this value is open, so the returned pointer
      // to back() stays valid.
      parent.value->push_back(std::move(v));
      return &parent.value->back();
    }
    // Inside an object, the value pairs with the name from the last key event.
    parent.members.emplace_back(key_, std::move(v));
    return &parent.members.back().second;
  }

  // The caller's value that the top-level value is written into.
  JsonValue& root_;
  // Open containers, innermost last.
  std::vector<Open> stack_;
  std::string key_;
  // Empty unless parse_error ran.
  std::string error_;
};

// The value of the four hexadecimal digits at s[i..i+4), or -1.
int Hex4(std::string_view s, size_t i) {
  // Needs four characters from i onward. For example, "00e9" gives ((0·16+0)·16+14)·16+9 = 233.
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A "\uXXXX" escape of a surrogate that is not part of a valid pair is valid
// JSON and reads as U+FFFD; the parser would reject it, so it is rewritten
// as "\ufffd" first. Pairs and all other text stay as they are.
std::string ReplaceLoneSurrogateEscapes(std::string text) {
  // out receives text only once a replacement is made. copied marks how much of text has already
  // gone into out.
  std::string out;
  bool changed = false;
  bool in_string = false;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Escapes matter only inside strings, so outside them only the opening quote is looked for.
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 < text.size() && text[i + 1] == 'u') {
      int unit = Hex4(text, i + 2);
      // A non-hex escape gives -1 and falls through to the plain skip below.
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        bool paired = false;
        // Only a high surrogate (D800–DBFF) directly followed by an escaped low surrogate
        // (DC00–DFFF) counts as a pair.
        if (unit <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
          int low = Hex4(text, i + 8);
          paired = low >= 0xDC00 && low <= 0xDFFF;
        }
        if (paired) {
          // Together with the loop's increment, this moves past both six-character escapes (12
          // characters).
          i += 11;
          continue;
        }
        out.append(text, copied, i - copied);
        out += "\\ufffd";
        copied = i + 6;
        changed = true;
        i += 5;
        continue;
      }
    }
    // Skipping the escaped character keeps "\"" from being read as the end of the string.
    ++i;  // the escaped character
  }
  // When nothing was replaced, the input is returned without building a copy.
  if (!changed) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

// The default case covers all three number kinds (integer, unsigned and float) and anything else.
std::string JsonTypeName(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::object: return "object";
    case JsonValue::value_t::array: return "array";
    case JsonValue::value_t::string: return "string";
    case JsonValue::value_t::boolean: return "bool";
    case JsonValue::value_t::null: return "null";
    default: return "number";
  }
}

std::optional<JsonValue> ParseFirstJsonValue(std::string_view body, std::string* error) {
  // Invalid UTF-8 is replaced before parsing because the parser rejects ill-formed UTF-8 in
  // strings.
  std::string text = ReplaceLoneSurrogateEscapes(ReplaceInvalidUtf8(body));
  JsonValue root;
  OrderedBuilder builder(root);
  bool ok = false;
  try {
    // Non-strict mode stops after the first complete value and ignores any text after it.
    ok = JsonValue::sax_parse(text, &builder, nlohmann::detail::input_format_t::json,
                              /*strict=*/false);
  } catch (const std::exception& ex) {
    if (error) *error = ex.what();
    return std::nullopt;
  }
  if (!ok) {
    // When the builder stopped the parse without parse_error being called, a fixed text is
    // reported.
    if (error) *error = builder.error().empty() ? "unexpected end of JSON input" : builder.error();
    return std::nullopt;
  }
  return root;
}

// The filler is stored with the name and called by Fill for matching members. Returning *this
// allows chained registration.
JsonFields& JsonFields::Custom(std::string name, Filler filler) {
  fields_.push_back(Field{std::move(name), std::move(filler)});
  return *this;
}

// The name is copied because it is moved into Custom. The lambda captures record_ by value and not
// this, so copies of JsonFields stay usable, but *out must outlive every Fill.
JsonFields& JsonFields::Text(std::string name, std::string* out) {
  std::string field = name;
  return Custom(std::move(name), [record = record_, out, field](const JsonValue& v, DecodeErrors& errors) {
    if (v.is_string()) {
      *out = v.get<std::string>();
    } else {
      errors.Add(TypeErrorText(record, v, field, "string"));
    }
  });
}

JsonFields& JsonFields::Int(std::string name, int64_t* out) {
  std::string field = name;
  return Custom(std::move(name), [record = record_, out, field](const JsonValue& v, DecodeErrors& errors) {
    // Accepts signed integers, and unsigned ones up to INT64_MAX. For example, 9223372036854775808
    // or 1.0 is a type error, and *out stays unchanged.
    if (v.is_number_integer()) {
      *out = v.get<int64_t>();
    } else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(v.get<uint64_t>());
    } else {
      errors.Add(TypeErrorText(record, v, field, "int64"));
    }
  });
}

JsonFields& JsonFields::TextList(std::string name, std::vector<std::string>* out) {
  std::string field = name;
  return Custom(std::move(name), [record = record_, out, field](const JsonValue& v, DecodeErrors& errors) {
    if (!v.is_array()) {
      errors.Add(TypeErrorText(record, v, field, "[]string"));
      return;
    }
    // Cleared only once the value is known to be an array, so a wrong type keeps the old list.
    out->clear();
    // Each non-string element becomes "" to keep positions, and only non-null ones are reported.
    // For example, ["a",null,3] gives {"a","",""} and one error for 3.
    for (const auto& element : v) {
      if (element.is_string()) {
        out->push_back(element.get<std::string>());
      } else {
        if (!element.is_null()) errors.Add(TypeErrorText(record, element, field, "string"));
        out->push_back("");
      }
    }
  });
}

JsonFields& JsonFields::TextMap(std::string name, std::map<std::string, std::string>* out) {
  std::string field = name;
  return Custom(std::move(name), [record = record_, out, field](const JsonValue& v, DecodeErrors& errors) {
    if (!v.is_object()) {
      errors.Add(TypeErrorText(record, v, field, "map[string]string"));
      return;
    }
    // The map is not cleared, so existing entries for names missing from the object remain.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.value().is_string()) {
        (*out)[it.key()] = it.value().get<std::string>();
      } else {
        if (!it.value().is_null()) errors.Add(TypeErrorText(record, it.value(), field, "string"));
        (*out)[it.key()] = "";
      }
    }
  });
}

// The exact pass comes first, so an exact match wins over a registered name that differs only in
// case. Otherwise the first field registered that matches without case is used.
const JsonFields::Field* JsonFields::Find(const std::string& member) const {
  for (const auto& f : fields_) {
    if (f.name == member) return &f;
  }
  for (const auto& f : fields_) {
    if (EqualFoldAscii(f.name, member)) return &f;
  }
  return nullptr;
}

std::string JsonFields::TypeError(const JsonValue& got, const std::string& name,
                                  const std::string& want) const {
  return TypeErrorText(record_, got, name, want);
}

std::string TypeErrorText(const std::string& record, const JsonValue& got, const std::string& name,
                          const std::string& want) {
  // For example, record "Req", the value 5, name "id" and want "string" give "json: cannot decode
  // number into field Req.id of type string".
  return "json: cannot decode " + JsonTypeName(got) + " into field " + record + "." + name +
         " of type " + want;
}

void JsonFields::Fill(const JsonValue& value, DecodeErrors& errors) const {
  // A null body value fills nothing and is not an error.
  if (value.is_null()) return;
  if (!value.is_object()) {
    errors.Add("json: cannot decode " + JsonTypeName(value) + " into value of type " + record_);
    return;
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Null members are skipped, so they leave their fields unchanged. Members with no matching
    // field are ignored.
    if (it.value().is_null()) continue;
    if (const Field* f = Find(it.key())) f->fill(it.value(), errors);
  }
}

Error DecodeJsonBody(std::string_view body, const JsonFields& fields) {
  std::string parse_error;
  auto value = ParseFirstJsonValue(body, &parse_error);
  // A parse failure returns before any field is touched.
  if (!value) return Fail(parse_error);
  DecodeErrors errors;
  fields.Fill(*value, errors);
  return errors.First();
}

}  // namespace opsgate
