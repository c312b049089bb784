/*
 * Tests the INI reader and writer. ParseIni turns text into a tree of IniNode values, each either
 * text or a table of named nodes, with dotted section names nesting, and FlattenIni turns that
 * tree into a map of full dotted names so cases compare one flat map. RenderIni writes a tree,
 * with an override tree layered on top, back to text that ParseIni reads to the same values. A
 * failed parse sets ok false and gives an error text and an empty tree.
 */
#include "configstore/ini.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace opsgate {
namespace {

using Flat = std::map<std::string, std::string>;

// name labels the case in SCOPED_TRACE, and expected maps each full dotted name to its final
// value.
struct ParseCase {
  const char* name;
  std::string input;
  Flat expected;
};

// Keys before any header belong to "default", names fold to lower case, and the later of two equal
// names wins. A line splits at its first "=" or ":", and a "#" or ";" comment is cut before outer
// quotes are matched, so q = "a#b" keeps a lone opening quote.
TEST(IniParse, ValidInputs) {
  // A trailing backslash joins the next line with its leading blanks dropped, and the joined text
  // is not cut at "#". %(name)s looks in its own section and then in default, and one unknown name
  // stops all substitution in that value. Starting from "x%(a)s", each of 99 rounds adds one x,
  // leaving 100 x's plus the reference.
  const std::vector<ParseCase> cases = {
      {"default section and both delimiters",
       "a=1\nb : 2\n  c =  spaced value  \nempty=\n[s]\nk = v\n",
       {{"default.a", "1"}, {"default.b", "2"}, {"default.c", "spaced value"},
        {"default.empty", ""}, {"s.k", "v"}}},
      {"first delimiter splits", "k:a=b\nj=x:y\n",
       {{"default.k", "a=b"}, {"default.j", "x:y"}}},
      {"triple quotes on one line", "k = \"\"\"a # b\"\"\"  tail\nj=\"\"\"x\"\"\"y\"\"\"\n",
       {{"default.k", "a # b"}, {"default.j", "x\"\"\"y"}}},
      {"backquotes on one line", "k=`a;b` tail\nj=`  x `\n",
       {{"default.k", "a;b"}, {"default.j", "  x "}}},
      {"triple quotes over lines", "k=\"\"\"line1\n  line2\n  end\"\"\" tail\nn=2\n",
       {{"default.k", "line1\n  line2\n  end"}, {"default.n", "2"}}},
      {"backquotes over lines", "k=`a #1\n;b\n` after\n",
       {{"default.k", "a #1\n;b\n"}}},
      {"outer quotes stripped",
       "d = \"a b\"\ns='x'\npad = \" padded \"  \ninner=\"a\"b\"\nmixed=\"a'\nlone=\"\n",
       {{"default.d", "a b"},
        {"default.s", "x"},
        {"default.pad", " padded "},
        {"default.inner", "\"a\"b\""},
        {"default.mixed", "\"a'"},
        {"default.lone", "\""}}},
      {"comments", "# full\n; full\n  # indented\nk = v # c\nj=v;c\nq = \"a#b\"\n",
       {{"default.k", "v"}, {"default.j", "v"}, {"default.q", "\"a"}}},
      {"continuation lines", "k = a \\\n  b\\\n c # not cut\nn=1\n",
       {{"default.k", "a bc # not cut"}, {"default.n", "1"}}},
      {"continuation swallows a key line", "k=a\\\nx=y\n", {{"default.k", "ax=y"}}},
      {"continuation stops at an empty line", "k=a\\\n   \nn=1\n",
       {{"default.k", "a"}, {"default.n", "1"}}},
      {"continuation at end of file", "k=a\\", {{"default.k", "a"}}},
      {"continuation keeps quotes", "k=\"a\\\nb\"\n", {{"default.k", "\"ab\""}}},
      {"reference chain through the default section",
       "[DEFAULT]\nroot=/srv\n[s]\ndir=%(root)s/app\nname=x\nfull=%(dir)s/%(name)s\n",
       {{"default.root", "/srv"},
        {"s.dir", "/srv/app"},
        {"s.name", "x"},
        {"s.full", "/srv/app/x"}}},
      {"reference in the same section before the default one",
       "v=outer\n[s]\nv=inner\nk=%(v)s %(v)s\n",
       {{"default.v", "outer"}, {"s.v", "inner"}, {"s.k", "inner inner"}}},
      {"self reference falls back to the default section",
       "path=/base\n[s]\npath=%(path)s/sub\n",
       {{"default.path", "/base"}, {"s.path", "/base/sub"}}},
      {"unresolvable reference stops substitution",
       "[s]\nk=%(missing)s and %(x)s\nx=1\n",
       {{"s.k", "%(missing)s and %(x)s"}, {"s.x", "1"}}},
      {"reference names keep their case", "[s]\nName=v\nk=%(name)s\nj=%(Name)s\n",
       {{"s.name", "v"}, {"s.k", "%(name)s"}, {"s.j", "v"}}},
      {"at most 99 rounds", "a=x%(a)s\n", {{"default.a", std::string(100, 'x') + "%(a)s"}}},
      {"case folding", "[Global]\npageNo=3\nPAGESIZE=4\n",
       {{"global.pageno", "3"}, {"global.pagesize", "4"}}},
      {"later name wins after folding", "[S]\nk=1\n[s]\nk=2\n[t]\nKey=1\nkey=2\n",
       {{"s.k", "2"}, {"t.key", "2"}}},
      {"dotted sections nest", "[a.b]\nc=1\n[a]\nd=2\n",
       {{"a.b.c", "1"}, {"a.d", "2"}}},
      {"section replaces a text value on its way", "[a]\nb=text\n[a.b]\nc=1\n",
       {{"a.b.c", "1"}}},
      {"byte order mark", "\xEF\xBB\xBFk=v\n", {{"default.k", "v"}}},
      {"duplicate keys and reopened sections", "k=1\nk=2\n[s]\na=1\n[t]\nb=2\n[s]\nc=3\n",
       {{"default.k", "2"}, {"s.a", "1"}, {"s.c", "3"}, {"t.b", "2"}}},
      {"DEFAULT header continues the default section", "a=1\n[DEFAULT]\nb=2\n",
       {{"default.a", "1"}, {"default.b", "2"}}},
      {"quoted keys", "\"a=b\" = 1\n`k:x` junk : 2\n\"\"\"q\"k\"\"\"=3\n\" sp \"=4\n`AB`=5\n",
       {{"default.a=b", "1"},
        {"default.k:x", "2"},
        {"default.q\"k", "3"},
        {"default. sp ", "4"},
        {"default.ab", "5"}}},
      {"section name up to the last bracket, untrimmed", "[ s ]x] trailing\nk=1\n",
       {{" s ]x.k", "1"}}},
      {"line breaks with carriage returns", "k = v\r\n[s]\r\nx=1\r\n\r\n",
       {{"default.k", "v"}, {"s.x", "1"}}},
  };
  for (const ParseCase& c : cases) {
    // SCOPED_TRACE adds the case name to every failure inside this iteration.
    SCOPED_TRACE(c.name);
    IniParseResult r = ParseIni(c.input);
    ASSERT_TRUE(r.ok) << r.error;
    // Flattened maps check names and values, but not how the sections nested.
    EXPECT_EQ(FlattenIni(r.tree), c.expected);
  }
}

TEST(IniParse, KeyWithDotsIsOneEntry) {
  // Dots in a section header make nested tables, while a dotted key stays one entry; flattened,
  // both would read "a.b.c", so the tree is inspected directly.
  IniParseResult r = ParseIni("[A]\nB.C=1\n[x.Y]\nz=2\n");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.tree.size(), 2u);
  const IniTable& a = r.tree.at("a").Table();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_TRUE(a.at("b.c").IsText());
  EXPECT_EQ(a.at("b.c").Text(), "1");
  const IniTable& x = r.tree.at("x").Table();
  EXPECT_EQ(x.at("y").Table().at("z").Text(), "2");
}

TEST(IniParse, ReferenceGrowthIsBounded) {
  // The value starts at 10 bytes, two copies of the 5-byte reference, and doubles per round: 10 ×
  // 2^16 = 655360, while the next round would give 1310720, above 1 MiB (1048576).
  IniParseResult r = ParseIni("a=%(a)s%(a)s\n");
  ASSERT_TRUE(r.ok) << r.error;
  const std::string& v = r.tree.at("default").Table().at("a").Text();
  // Each round doubles the value; the round that would pass 1 MiB is skipped.
  EXPECT_EQ(v.size(), 655360u);
}

TEST(IniParse, InvalidInputs) {
  // Each failure here must also leave an empty tree, so no partial result comes back for these
  // inputs.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no delimiter", "[s]\nnovalue\n"},
      {"empty key", "=v\n"},
      {"blank key", "   = v\n"},
      {"empty quoted key", "\"\"=v\n"},
      {"section without closing bracket", "[s\nk=v\n"},
      {"empty section name", "[]\nk=v\n"},
      {"unclosed triple-quoted value", "k=\"\"\"abc\nmore\n"},
      {"unclosed backquoted value", "k=`abc"},
      {"unclosed key quote", "\"key = v\n"},
      {"quoted key without delimiter", "`k` v\n"},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    IniParseResult r = ParseIni(input);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    EXPECT_TRUE(r.tree.empty());
  }
}

// A tree with each full name stored along its dotted path.
IniTable TreeOf(const Flat& flat) {
  // Flat is a std::map, so a shorter name such as "a" comes before "a.b"; a text node met on the
  // path is replaced by an empty table, so the longer name wins, as in the parser when a section
  // replaces a text value.
  IniTable tree;
  for (const auto& [name, value] : flat) {
    IniTable* table = &tree;
    size_t start = 0;
    size_t dot;
    // Each dotted segment but the last names a table, and the last segment holds the text.
    while ((dot = name.find('.', start)) != std::string::npos) {
      IniNode& node = (*table)[name.substr(start, dot - start)];
      if (node.IsText()) node = IniNode::MakeTable();
      table = &node.Table();
      start = dot + 1;
    }
    (*table)[name.substr(start)] = IniNode::MakeText(value);
  }
  return tree;
}

struct RenderCase {
  const char* name;
  Flat content;
  Flat overrides;
  std::string expected;
};

// Default keys come first without a header and keys are sorted. Sections carry their full dotted
// name and are ordered by their first flattened key, so [m.n] (m.n.x) precedes [m] (m.y). An
// override replaces a content value, and a name without a dot is a default key.
TEST(IniRender, Outputs) {
  // A newline or backtick in a value gives triple quotes, "#" or ";" gives backquotes, and leading
  // or trailing blanks give double quotes; an inner quote alone stays plain. Keys holding a quote,
  // "=" or ":" get backquotes, or triple quotes if they hold a backtick, and keys sort by byte, so
  // '"' (34) comes before ':' (58), '=' (61) and '`' (96).
  const std::vector<RenderCase> cases = {
      {"empty", {}, {}, ""},
      {"sorted, default first, sections by first key",
       {{"default.b", "2"}, {"default.a", "1"}, {"z.k", "v"}, {"m.n.x", "1"}, {"m.y", "2"}},
       {},
       "a=1\nb=2\n\n[m.n]\nx=1\n\n[m]\ny=2\n\n[z]\nk=v\n"},
      {"overrides win; a name without a dot is a default key",
       {{"s.k", "old"}, {"s.j", "1"}},
       {{"s.k", "new"}, {"top", "t"}},
       "top=t\n\n[s]\nj=1\nk=new\n"},
      {"sections only", {{"s.k", "v"}, {"t.k", "w"}}, {}, "[s]\nk=v\n\n[t]\nk=w\n"},
      {"empty tables vanish", {}, {{"lonely.k", "v"}}, "[lonely]\nk=v\n"},
      {"value quoting",
       {{"q.a", "x\ny"},
        {"q.b", "x`y"},
        {"q.c", "x#y"},
        {"q.d", "x;y"},
        {"q.e", " lead"},
        {"q.f", "trail\t"},
        {"q.g", "pl\"ain"},
        {"q.h", ""},
        {"q.i", "a#`b"}},
       {},
       "[q]\na=\"\"\"x\ny\"\"\"\nb=\"\"\"x`y\"\"\"\nc=`x#y`\nd=`x;y`\ne=\" lead\"\n"
       "f=\"trail\t\"\ng=pl\"ain\nh=\ni=\"\"\"a#`b\"\"\"\n"},
      {"key quoting",
       {{"k.a\"b", "1"}, {"k.a=b", "2"}, {"k.a:b", "3"}, {"k.a`b", "4"}, {"k.a\"`b", "5"}},
       {},
       "[k]\n`a\"`b`=5\n`a\"b`=1\n`a:b`=3\n`a=b`=2\n\"\"\"a`b\"\"\"=4\n"},
  };
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees are built with TreeOf, so expectations are written as flat maps.
    EXPECT_EQ(RenderIni(TreeOf(c.content), TreeOf(c.overrides)), c.expected);
  }
}

TEST(IniRender, RoundTrip) {
  const Flat values = {
      {"default.plain", "v"},
      {"default.empty", ""},
      {"s.lead", " leading blank"},
      {"s.trail", "trailing blank "},
      {"s.hash", "has # hash"},
      {"s.semi", "semi;colon"},
      {"s.multi", "multi\nline\n"},
      {"s.tick", "back`tick"},
      {"s.delims", "x=y:z"},
      {"s.json", "{\"A\":\"1\"}"},
      {"s.we\"ird", "1"},
      {"s.k=ey", "2"},
      {"s.ba`ck", "3"},
      {"t.u.deep", "4"},
  };
  // With an empty override tree the content is rendered alone.
  std::string text = RenderIni(TreeOf(values), IniTable());
  IniParseResult r = ParseIni(text);
  ASSERT_TRUE(r.ok) << r.error << "\n" << text;
  // Parsing the rendered text must return every value exactly, including blanks, comment
  // characters, newlines, quotes in keys and a two-level section.
  EXPECT_EQ(FlattenIni(r.tree), values) << text;
}

TEST(IniNodeCopy, CopiesAreIndependent) {
  IniTable a = TreeOf({{"s.k", "1"}});
  // Copying a table copies the nested nodes too, so changing b's inner text leaves a's unchanged.
  IniTable b = a;
  b.at("s").Table().at("k") = IniNode::MakeText("2");
  EXPECT_EQ(a.at("s").Table().at("k").Text(), "1");
  EXPECT_EQ(b.at("s").Table().at("k").Text(), "2");
  IniNode n = IniNode::MakeTable();
  n.Table()["x"] = IniNode::MakeTable();
  n.Table()["x"].Table()["y"] = IniNode::MakeText("z");
  n = n.Table()["x"];  // assigning a node from inside itself
  // After the assignment n holds what was its child x, so y must still read "z".
  EXPECT_EQ(n.Table().at("y").Text(), "z");
}

}  // namespace
}  // namespace opsgate
