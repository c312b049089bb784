/*
 * Checks that a JSON document built by joining strings still has the shape its template promises.
 * AgentReading first rewrites the text as the agent would read it. A SAX handler then builds a
 * shallow tree of what was really parsed, keeping repeated members in order where an ordinary JSON
 * object would merge them. Compare walks that tree against a DocShape and returns the dotted label
 * of the first difference. DecodedStringContent and IsJsonNumberText test single values the same
 * way, so that the blame can fall on one field.
 */
#include "methods/consulmethod/docshape.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace opsgate {

DocShape DocShape::Literal(std::string value) {
  DocShape s;
  s.text = std::move(value);
  return s;
}

DocShape DocShape::Number() {
  DocShape s;
  s.kind = Kind::kNumber;
  return s;
}

DocShape DocShape::Object(std::vector<Member> members) {
  DocShape s;
  s.kind = Kind::kObject;
  s.members = std::move(members);
  return s;
}

DocShape DocShape::Array(std::vector<DocShape> elements) {
  DocShape s;
  s.kind = Kind::kArray;
  s.elements = std::move(elements);
  return s;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at text[i], or -1.
int EscapedUnit(std::string_view text, size_t i) {
  // All six bytes must be present; an escape cut short at the end of the text gives -1.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = HexDigit(text[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

bool IsHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// What the parser saw: every member of an object, repeats included, in order.
struct Node {
  DocShape::Kind kind = DocShape::Kind::kString;
  bool other = false;  // true, false or null
  std::string text;
  // A vector rather than a map, so duplicate keys survive and show up by position.
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Node> elements;
};

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(Node& root) : root_(root) {}

  bool null() override { return Other(); }
  bool boolean(bool) override { return Other(); }
  bool number_integer(number_integer_t) override { return Number(); }
  bool number_unsigned(number_unsigned_t) override { return Number(); }
  bool number_float(number_float_t, const string_t&) override { return Number(); }
  bool string(string_t& v) override {
    Node n;
    n.text = v;
    Put(std::move(n));
    return true;
  }
  // JSON text never carries binary values; returning false stops the parse.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Node n;
    n.kind = DocShape::Kind::kObject;
    return Open(std::move(n));
  }
  bool key(string_t& name) override {
    // Held until the next value arrives, when Put pairs it with that value.
    key_ = name;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    Node n;
    n.kind = DocShape::Kind::kArray;
    return Open(std::move(n));
  }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Containers below kKeptDepth are counted, not kept: no template reaches
  // that deep, and a deep tree would cost a deep recursion to compare and free.
  bool Open(Node n) {
    // Once the limit is reached, every deeper container only bumps the counter and Put drops its
    // scalars, so nothing is kept until the matching close.
    if (skipped_ > 0 || stack_.size() >= kKeptDepth) {
      ++skipped_;
      return true;
    }
    stack_.push_back(Put(std::move(n)));
    return true;
  }
  bool Close() {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      // The parser balances opens and closes, so each Close here matches a kept Open and the stack
      // is not empty.
      stack_.pop_back();
    }
    return true;
  }
  bool Other() {
    Node n;
    n.other = true;
    Put(std::move(n));
    return true;
  }
  bool Number() {
    Node n;
    n.kind = DocShape::Kind::kNumber;
    Put(std::move(n));
    return true;
  }
  // The pointer stays valid while the node is open: its parent's lists only
  // grow after the node is closed.
  Node* Put(Node n) {
    if (skipped_ > 0) return nullptr;
    if (stack_.empty()) {
      // The first value becomes the root; with strict parsing off, text after it is not read.
      root_ = std::move(n);
      return &root_;
    }
    Node* parent = stack_.back();
    if (parent->kind == DocShape::Kind::kArray) {
      parent->elements.push_back(std::move(n));
      return &parent->elements.back();
    }
    // An object parent pairs the value with the last key seen.
    parent->members.emplace_back(key_, std::move(n));
    return &parent->members.back().second;
  }

  static constexpr size_t kKeptDepth = 16;

  Node& root_;
  std::vector<Node*> stack_;
  size_t skipped_ = 0;
  std::string key_;
};

std::string Join(const std::string& path, const std::string& label) {
  return path.empty() ? label : path + "." + label;
}

std::optional<std::string> Compare(const Node& got, const DocShape& want, const std::string& path) {
  // true, false and null match no expected kind.
  if (got.other || got.kind != want.kind) return path;
  switch (want.kind) {
    case DocShape::Kind::kString:
      if (want.text && got.text != *want.text) return path;
      return std::nullopt;
    case DocShape::Kind::kNumber:
      return std::nullopt;
    case DocShape::Kind::kArray:
      // Array elements add no index to the path, so a wrong element is reported under the array's
      // label.
      if (got.elements.size() != want.elements.size()) return path;
      for (size_t i = 0; i < want.elements.size(); ++i) {
        if (auto d = Compare(got.elements[i], want.elements[i], path)) return d;
      }
      return std::nullopt;
    case DocShape::Kind::kObject:
      break;
  }
  size_t n = std::max(got.members.size(), want.members.size());
  for (size_t i = 0; i < n; ++i) {
    // Members match by position and exact name, so order matters.
    if (i < got.members.size() && i < want.members.size() && got.members[i].first == want.members[i].name) {
      if (auto d = Compare(got.members[i].second, want.members[i].shape, Join(path, want.members[i].label)))
        return d;
      continue;
    }
    // Members added, repeated or missing: the value before them ran over.
    if (want.members.empty()) return path;
    // Blames the member before the first mismatch, clamped to the template. With template {id,
    // name} and got {id, x, name}, i is 1 and blamed is 0, so "id" is reported; a mismatch at
    // position 0 blames the first member.
    size_t blamed = i == 0 ? 0 : std::min(i, want.members.size()) - 1;
    return Join(path, want.members[blamed].label);
  }
  return std::nullopt;
}

}  // namespace

std::string AgentReading(std::string_view document) {
  std::string text = ReplaceInvalidUtf8(document);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // A backslash in the last byte is copied as is, and the later parse fails on it.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    int unit = EscapedUnit(text, i);
    if (unit < 0) {
      out.append(text, i, 2);  // any other escape, kept whole
      i += 2;
    } else if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(text, i + 6))) {
      out.append(text, i, 12);
      i += 12;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      out += "\\ufffd";
      i += 6;
    } else {
      out.append(text, i, 6);
      i += 6;
    }
  }
  return out;
}

std::optional<std::string> DecodedStringContent(std::string_view raw) {
  // The quotes test the value as it sits in the document: an unescaped quote ends the string
  // early, and the trailing text fails the parse.
  std::string quoted = "\"" + AgentReading(raw) + "\"";
  nlohmann::json v = nlohmann::json::parse(quoted, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

bool IsJsonNumberText(std::string_view raw) {
  // Whitespace around the number is allowed, so "80 " passes while "80,1" fails.
  nlohmann::json v = nlohmann::json::parse(AgentReading(raw), nullptr, /*allow_exceptions=*/false);
  return !v.is_discarded() && v.is_number();
}

std::optional<std::string> ShapeDeviation(std::string_view document, const DocShape& expected) {
  std::string text = AgentReading(document);
  Node root;
  TreeBuilder builder(root);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) return std::nullopt;
  auto deviation = Compare(root, expected, "");
  // A mismatch at the root has an empty path, so it is reported as "document".
  if (deviation && deviation->empty()) return "document";
  return deviation;
}

}  // namespace opsgate
