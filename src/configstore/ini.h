#pragma once

// The INI text form of the configuration file: reading into a tree of tables
// with text leaves, and writing a tree back as text.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace opsgate {

struct IniNode;
// Names are ordered by byte value.
using IniTable = std::map<std::string, IniNode>;

// One entry of a tree: a text value or a nested table. Copying a node copies
// the whole subtree, so two trees never share anything.
struct IniNode {
  std::variant<std::string, std::unique_ptr<IniTable>> value;

  IniNode();
  IniNode(const IniNode& other);
  IniNode(IniNode&& other) noexcept;
  IniNode& operator=(const IniNode& other);
  IniNode& operator=(IniNode&& other) noexcept;
  ~IniNode();

  bool IsText() const { return std::holds_alternative<std::string>(value); }
  const std::string& Text() const { return std::get<std::string>(value); }
  const IniTable& Table() const { return *std::get<std::unique_ptr<IniTable>>(value); }
  IniTable& Table() { return *std::get<std::unique_ptr<IniTable>>(value); }
  static IniNode MakeText(std::string s);
  static IniNode MakeTable();
};

struct IniParseResult {
  bool ok = false;
  std::string error;  // set when !ok
  IniTable tree;      // lowercased names; dotted section names nest
};

// Parses INI text by the reading rules of the store.
IniParseResult ParseIni(std::string_view text);

// Every text leaf of `tree` under its full name: the path of table names and
// the leaf name joined with ".". Empty tables contribute nothing.
std::map<std::string, std::string> FlattenIni(const IniTable& tree);

// Renders the merged content of `content` and `overrides` (an override wins
// for the same full dotted name) by the writing rules of the store.
std::string RenderIni(const IniTable& content, const IniTable& overrides);

}  // namespace opsgate
