#pragma once

// Documents for the agent are joined from literal pieces and caller values.
// A value may close its string and add, repeat or replace members; this
// compares the JSON that a document really holds with the shape its template
// promises, so that such a document is never sent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace opsgate {

struct DocShape {
  enum class Kind { kObject, kArray, kString, kNumber };
  struct Member;

  Kind kind = Kind::kString;
  std::optional<std::string> text;  // a string's fixed value, when it has one
  std::vector<Member> members;      // an object's members, in order
  std::vector<DocShape> elements;   // an array's elements

  static DocShape String() { return DocShape{}; }
  static DocShape Literal(std::string value);
  static DocShape Number();
  static DocShape Object(std::vector<Member> members);
  static DocShape Array(std::vector<DocShape> elements);
};

struct DocShape::Member {
  std::string name;   // the member name as it must be after decoding
  std::string label;  // how the member is named in a report
  DocShape shape;
};

// How the agent will read `document`: invalid UTF-8 and unpaired surrogate
// escapes as U+FFFD, as its decoder takes them. Parse this text, not the raw one.
std::string AgentReading(std::string_view document);

// The decoded value of `raw` placed between double quotes in a document, or
// none when it is not the content of one JSON string.
std::optional<std::string> DecodedStringContent(std::string_view raw);

// True when `raw` is one JSON number.
bool IsJsonNumberText(std::string_view raw);

// When the first JSON value of `document` parses and its shape differs from
// `expected`: the dotted labels of the member where it differs (the member
// whose value runs over into the next, when members are added or missing).
// None when the document matches, or is not JSON at all.
std::optional<std::string> ShapeDeviation(std::string_view document, const DocShape& expected);

}  // namespace opsgate
