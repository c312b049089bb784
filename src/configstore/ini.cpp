/*
 * Reads and writes the INI form of the configuration. ParseIni first splits the text into lines
 * and collects raw sections whose names and keys keep their case, handling quoted keys, quoted and
 * multi-line values, backslash continuations and inline comments. A second pass lowercases names,
 * nests dotted section names into tables and expands %(name)s references against the same section
 * and then DEFAULT. RenderIni goes the other way: it flattens content and overrides to dotted
 * names, lets overrides win, groups keys by the part before the last dot and quotes each key and
 * value so that ParseIni reads them back.
 */
#include "configstore/ini.h"
#include "configstore/names.h"

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

namespace opsgate {

// ---------------------------------------------------------------------------
// IniNode

IniNode::IniNode() : value(std::string()) {}

// Deep copy: a table is cloned through the map's copy, which copies each child node in turn.
IniNode::IniNode(const IniNode& other) {
  if (other.IsText()) {
    value = other.Text();
  } else {
    value = std::make_unique<IniTable>(other.Table());
  }
}

IniNode::IniNode(IniNode&& other) noexcept : value(std::move(other.value)) {}

IniNode& IniNode::operator=(const IniNode& other) {
  if (this != &other) {
    // Copying into a local first keeps the source intact even when it lives inside the table this
    // node is about to drop.
    IniNode copy(other);
    value = std::move(copy.value);
  }
  return *this;
}

IniNode& IniNode::operator=(IniNode&& other) noexcept {
  if (this != &other) {
    // Move out first: `other` may live inside the table this node owns.
    auto moved = std::move(other.value);
    value = std::move(moved);
  }
  return *this;
}

IniNode::~IniNode() = default;

IniNode IniNode::MakeText(std::string s) {
  IniNode n;
  n.value = std::move(s);
  return n;
}

IniNode IniNode::MakeTable() {
  IniNode n;
  n.value = std::make_unique<IniTable>();
  return n;
}

namespace {

using confignames::kSpace;
using confignames::Lower;
using confignames::SplitDots;

constexpr std::string_view kTripleQuote = "\"\"\"";
// References stop being expanded once a value would grow beyond this size.
constexpr size_t kMaxExpandedValue = 1u << 20;
// Each round replaces every occurrence of one reference name, so a value takes at most this many
// substitutions; together with the size limit this bounds expansion even when references keep
// reappearing.
constexpr int kMaxReferenceRounds = 99;

std::string_view TrimLeft(std::string_view s) {
  size_t p = s.find_first_not_of(kSpace);
  return p == std::string_view::npos ? std::string_view() : s.substr(p);
}

std::string_view TrimRight(std::string_view s) {
  size_t p = s.find_last_not_of(kSpace);
  return p == std::string_view::npos ? std::string_view() : s.substr(0, p + 1);
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }


// A section as read, before names are folded: keys in the order they first
// appear, each holding its last value.
struct RawSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;
  std::unordered_map<std::string, size_t> index;

  // A repeated key keeps its first position but takes the new value. Keys are case-sensitive here:
  // "Key" and "key" stay apart until the second pass lowercases both, and then the one listed
  // later overwrites the other.
  void Set(std::string key, std::string value) {
    auto it = index.find(key);
    if (it != index.end()) {
      keys[it->second].second = std::move(value);
      return;
    }
    index.emplace(key, keys.size());
    keys.emplace_back(std::move(key), std::move(value));
  }
  const std::string* Get(const std::string& key) const {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &keys[it->second].second;
  }
};

// Finds the leftmost "%(name)s" with a non-empty name; sets `name` to it.
size_t FindReference(const std::string& s, std::string* name) {
  // The name runs to the first ")" after "%(" and must be followed by "s"; otherwise the search
  // moves on by one character, and no ")" left at all ends it. For "x %(home)s/y" it returns 2
  // with name "home"; "%()s" is skipped.
  size_t i = 0;
  while ((i = s.find("%(", i)) != std::string::npos) {
    size_t close = s.find(')', i + 2);
    if (close == std::string::npos) return std::string::npos;
    if (close > i + 2 && close + 1 < s.size() && s[close + 1] == 's') {
      *name = s.substr(i + 2, close - i - 2);
      return i;
    }
    ++i;
  }
  return std::string::npos;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  std::string out;
  size_t start = 0;
  size_t p;
  // Matches are non-overlapping, taken left to right into a new string, so text just inserted is
  // not searched again in this call.
  while ((p = s.find(from, start)) != std::string::npos) {
    out.append(s, start, p - start);
    out += to;
    start = p + from.size();
  }
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

size_t CountOccurrences(const std::string& s, const std::string& what) {
  size_t n = 0;
  // Counts the same non-overlapping matches that ReplaceAll replaces, so the size check below is
  // exact.
  for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

std::string ExpandReferences(const std::string& key, const std::string& raw,
                             const RawSection& section, const RawSection& defaults) {
  std::string value = raw;
  for (int round = 0; round < kMaxReferenceRounds; ++round) {
    std::string name;
    if (FindReference(value, &name) == std::string::npos) break;
    const std::string* found = nullptr;
    // A key referring to its own name skips its own section and looks only in DEFAULT.
    if (name != key) found = section.Get(name);
    if (found == nullptr) found = defaults.Get(name);
    // The leftmost reference decides: if it names nothing, expansion stops and any later
    // references stay as written.
    if (found == nullptr) break;
    const std::string ref = "%(" + name + ")s";
    const size_t count = CountOccurrences(value, ref);
    // The size after replacement, e.g. "%(a)s-%(a)s" (11 bytes) with a = "xyz": 11 - 2*5 + 2*3 =
    // 7, the length of "xyz-xyz".
    const size_t grown = value.size() - count * ref.size() + count * found->size();
    if (grown > kMaxExpandedValue) break;
    ReplaceAll(value, ref, *found);
  }
  return value;
}

// Strips one pair of matching outer quotes when the quote appears nowhere else.
std::string StripOuterQuotes(std::string_view v) {
  // Matching outer quotes, single or double, come off only when the same quote is absent inside:
  // "'a b'" gives "a b", while "'it's'" stays as it is.
  if (v.size() >= 2) {
    char q = v.front();
    if ((q == '"' || q == '\'') && v.back() == q &&
        v.substr(1, v.size() - 2).find(q) == std::string_view::npos) {
      return std::string(v.substr(1, v.size() - 2));
    }
  }
  return std::string(v);
}

IniParseResult Failure(size_t line_no, std::string_view what, std::string_view line) {
  IniParseResult r;
  r.ok = false;
  // Line numbers in messages start at 1, and the line is shown left-trimmed.
  r.error = "line " + std::to_string(line_no + 1) + ": " + std::string(what) + ": " +
            std::string(line);
  return r;
}

}  // namespace

IniParseResult ParseIni(std::string_view text) {
  // A UTF-8 byte order mark at the start is ignored.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  // Lines without their line feed; a final line feed does not start a line.
  std::vector<std::string_view> lines;
  {
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string_view::npos) {
        lines.push_back(text.substr(start));
        break;
      }
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
  }

  std::vector<RawSection> sections(1);  // [0] is the default section
  // Only the exact header "[DEFAULT]" reaches the default section; other section names keep their
  // case until the second pass.
  std::unordered_map<std::string, size_t> section_index{{"DEFAULT", 0}};
  size_t current = 0;

  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = TrimLeft(lines[i]);
    // Only whole lines can be comments; a "#" or ";" after the first non-space character falls
    // under the value rules.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;

    if (line[0] == '[') {
      // The last "]" closes the header, so "[a]b]" names "a]b" and any text after it is ignored.
      // The name is not trimmed, and a repeated header reopens its section.
      size_t close = line.rfind(']');
      if (close == std::string_view::npos) return Failure(i, "unclosed section header", line);
      if (close == 1) return Failure(i, "empty section name", line);
      std::string name(line.substr(1, close - 1));
      auto [it, inserted] = section_index.emplace(name, sections.size());
      if (inserted) {
        sections.emplace_back();
        sections.back().name = name;
      }
      current = it->second;
      continue;
    }

    // Key.
    std::string key;
    std::string_view after_key;
    std::string_view key_quote;
    // A key may be wrapped in triple quotes, a backtick or a double quote, which lets it hold "="
    // or ":"; text between its closing quote and the delimiter is ignored.
    if (line.substr(0, 3) == kTripleQuote) {
      key_quote = kTripleQuote;
    } else if (line[0] == '`') {
      key_quote = "`";
    } else if (line[0] == '"') {
      key_quote = "\"";
    }
    if (!key_quote.empty()) {
      size_t close = line.find(key_quote, key_quote.size());
      if (close == std::string_view::npos) return Failure(i, "unclosed key quote", line);
      key = std::string(line.substr(key_quote.size(), close - key_quote.size()));
      std::string_view rest = line.substr(close + key_quote.size());
      size_t delim = rest.find_first_of("=:");
      if (delim == std::string_view::npos) return Failure(i, "missing \"=\" or \":\"", line);
      after_key = rest.substr(delim + 1);
    } else {
      // An unquoted key ends at the first "=" or ":", so "a=b:c" gives key "a" and value "b:c".
      size_t delim = line.find_first_of("=:");
      if (delim == std::string_view::npos) return Failure(i, "missing \"=\" or \":\"", line);
      key = std::string(Trim(line.substr(0, delim)));
      after_key = line.substr(delim + 1);
    }
    // Also rejects a quoted key with nothing between its quotes.
    if (key.empty()) return Failure(i, "empty key name", line);

    // Value.
    std::string value;
    std::string_view v = TrimLeft(after_key);
    std::string_view value_quote;
    if (v.substr(0, 3) == kTripleQuote) {
      value_quote = kTripleQuote;
    } else if (!v.empty() && v[0] == '`') {
      value_quote = "`";
    }
    // Triple-quote and backtick values close at the last occurrence of the quote on the line, so
    // inner quotes survive and text after it is dropped. A double quote is not a value quote here
    // and is left to StripOuterQuotes.
    if (!value_quote.empty()) {
      std::string_view rest = v.substr(value_quote.size());
      size_t close = rest.rfind(value_quote);
      if (close != std::string_view::npos) {
        value = std::string(rest.substr(0, close));
      } else {
        // Without a closing quote on its own line, the following lines are taken raw and joined
        // with line feeds, up to the last quote on the first line that has one; reaching the end
        // reports the line where the value began.
        const size_t first = i;
        value = std::string(rest);
        bool closed = false;
        while (i + 1 < lines.size()) {
          value += '\n';
          ++i;
          size_t end = lines[i].rfind(value_quote);
          if (end != std::string_view::npos) {
            value.append(lines[i].substr(0, end));
            closed = true;
            break;
          }
          value.append(lines[i]);
        }
        if (!closed) return Failure(first, "unclosed multi-line value", lines[first]);
      }
    } else {
      v = TrimRight(v);
      // A trailing backslash joins the trimmed next line. A blank line ends the value and is
      // consumed, and joining stops after a line that does not end in a backslash. Joined values
      // keep their comment characters and quotes.
      if (!v.empty() && v.back() == '\\') {
        value = std::string(v.substr(0, v.size() - 1));
        while (i + 1 < lines.size()) {
          ++i;
          std::string_view next = Trim(lines[i]);
          if (next.empty()) break;
          value.append(next);
          if (value.back() != '\\') break;
          value.pop_back();
        }
      } else {
        // An inline comment starts at the first "#" or ";" even inside quotes, so "'a#b'" reads as
        // "'a"; that is why RenderIni puts such values in backticks.
        size_t comment = v.find_first_of("#;");
        if (comment != std::string_view::npos) v = TrimRight(v.substr(0, comment));
        value = StripOuterQuotes(v);
      }
    }
    sections[current].Set(std::move(key), std::move(value));
  }

  IniParseResult result;
  result.ok = true;
  const RawSection& defaults = sections[0];
  for (size_t s = 0; s < sections.size(); ++s) {
    const RawSection& section = sections[s];
    IniTable* table = nullptr;
    if (s == 0) {
      // DEFAULT appears in the tree as table "default" only when it has keys; a "[default]" header
      // is a separate raw section that merges into the same table.
      if (section.keys.empty()) continue;
      IniNode& node = result.tree["default"];
      if (node.IsText()) node = IniNode::MakeTable();
      table = &node.Table();
    } else {
      table = &result.tree;
      // A dotted section name nests, "[A.B]" becoming tree["a"]["b"]. A text value in the way is
      // replaced by a table, and a later key of the same name replaces the table, so what comes
      // later wins.
      for (const std::string& part : SplitDots(Lower(section.name))) {
        IniNode& node = (*table)[part];
        if (node.IsText()) node = IniNode::MakeTable();
        table = &node.Table();
      }
    }
    // Key names are lowercased but not split on dots, so "x.y" stays one entry; this is why
    // lookups try the longest dotted run first.
    for (const auto& [key, raw] : section.keys) {
      (*table)[Lower(key)] = IniNode::MakeText(ExpandReferences(key, raw, section, defaults));
    }
  }
  return result;
}

namespace {

void FlattenInto(const IniTable& table, const std::string& prefix, bool root,
                 std::map<std::string, std::string>& out) {
  for (const auto& [name, node] : table) {
    std::string full = root ? name : prefix + "." + name;
    if (node.IsText()) {
      out[full] = node.Text();
    } else {
      FlattenInto(node.Table(), full, false, out);
    }
  }
}

std::string QuoteValue(const std::string& v) {
  // Line feeds or backticks need triple quotes, read back as a multi-line value; "#" or ";" need
  // backticks so no inline comment is cut; leading or trailing space needs double quotes, which
  // StripOuterQuotes removes on reading.
  if (v.find_first_of("\n`") != std::string::npos) return "\"\"\"" + v + "\"\"\"";
  if (v.find_first_of("#;") != std::string::npos) return "`" + v + "`";
  if (!v.empty() && (kSpace.find(v.front()) != std::string_view::npos ||
                     kSpace.find(v.back()) != std::string_view::npos)) {
    return "\"" + v + "\"";
  }
  return v;
}

std::string QuoteKey(const std::string& k) {
  // Delimiters or double quotes need backticks, and a backtick needs triple quotes. Section names,
  // in contrast, are written without any quoting.
  if (k.find_first_of("\"=:") != std::string::npos) return "`" + k + "`";
  if (k.find('`') != std::string::npos) return "\"\"\"" + k + "\"\"\"";
  return k;
}

}  // namespace

std::map<std::string, std::string> FlattenIni(const IniTable& tree) {
  std::map<std::string, std::string> out;
  FlattenInto(tree, std::string(), true, out);
  return out;
}

std::string RenderIni(const IniTable& content, const IniTable& overrides) {
  std::map<std::string, std::string> merged = FlattenIni(content);
  // Overrides are applied after the content, so the same full name takes the override's value.
  for (auto& [name, value] : FlattenIni(overrides)) merged[name] = value;

  // Sections in the order their first key stands in the sorted names.
  std::vector<std::pair<std::string, std::string>> default_lines;
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> grouped;
  for (const auto& [name, value] : merged) {
    // Split at the last dot: a leaf without a dot, or one in "default", goes to the block written
    // first without a header, which ParseIni reads back into DEFAULT. A key "b.c" in section "a"
    // flattens to "a.b.c" and is written as key "c" under "[a.b]".
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
      default_lines.emplace_back(name, value);
      continue;
    }
    std::string section = name.substr(0, dot);
    std::string key = name.substr(dot + 1);
    if (section == "default") {
      default_lines.emplace_back(std::move(key), value);
      continue;
    }
    auto [it, inserted] = grouped.try_emplace(section);
    if (inserted) order.push_back(section);
    it->second.emplace_back(std::move(key), value);
  }

  std::string out;
  auto write_keys = [&out](const std::vector<std::pair<std::string, std::string>>& keys) {
    for (const auto& [key, value] : keys) {
      out += QuoteKey(key);
      out += '=';
      out += QuoteValue(value);
      out += '\n';
    }
  };
  bool first_block = true;
  if (!default_lines.empty()) {
    write_keys(default_lines);
    first_block = false;
  }
  for (const std::string& section : order) {
    // A blank line separates blocks, with none before the first.
    if (!first_block) out += '\n';
    first_block = false;
    out += '[';
    out += section;
    out += "]\n";
    write_keys(grouped[section]);
  }
  return out;
}

}  // namespace opsgate
