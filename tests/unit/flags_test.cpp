/*
 * Tests FlagSet, a command-line parser with Go-style flag forms. Each Text call binds a string to
 * a flag name with a default and help text, Parse fills the bound strings, and error(), rest() and
 * Usage() report on the result afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/flags.h"

namespace opsgate {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string istask, project, error;
  std::vector<std::string> rest;
};

// A fresh FlagSet per call means the bound strings start at their defaults; error() and rest() are
// read only after Parse.
Parsed ParseWith(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet set("opsgate");
  set.Text(&p.istask, "istask", "false", "-istask false;-istask true");
  set.Text(&p.project, "project", "qaverrorserverlogtopg", "-project qaverrorserverlogtopg");
  p.outcome = set.Parse(args);
  p.error = set.error();
  p.rest = set.rest();
  return p;
}

TEST(Flags, GoStyleForms) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string istask, project, error;
    std::vector<std::string> rest;
  };
  // One or two dashes and the "=value" form both work, and a separate value is taken even when it
  // starts with "-". The first non-flag word or a lone "-" ends parsing and is kept in rest, while
  // "--" ends parsing and is dropped. Three dashes or an empty name are malformed, and on an error
  // or help request the bound values keep their defaults.
  const std::vector<Case> cases = {
      {{}, O::kOk, "false", "qaverrorserverlogtopg", "", {}},
      {{"-istask", "true", "-project", "x"}, O::kOk, "true", "x", "", {}},
      {{"--istask=yes", "-project="}, O::kOk, "yes", "", "", {}},
      {{"-istask", "-project"}, O::kOk, "-project", "qaverrorserverlogtopg", "", {}},
      {{"stop", "-istask", "true"}, O::kOk, "false", "qaverrorserverlogtopg", "", {"stop", "-istask", "true"}},
      {{"-istask", "1", "--", "-project", "y"}, O::kOk, "1", "qaverrorserverlogtopg", "", {"-project", "y"}},
      {{"-", "-istask", "1"}, O::kOk, "false", "qaverrorserverlogtopg", "", {"-", "-istask", "1"}},
      {{"-foo"}, O::kError, "false", "qaverrorserverlogtopg", "unknown flag: -foo", {}},
      {{"-istask"}, O::kError, "false", "qaverrorserverlogtopg", "missing value for flag: -istask", {}},
      {{"---istask"}, O::kError, "false", "qaverrorserverlogtopg", "malformed flag: ---istask", {}},
      {{"-=x"}, O::kError, "false", "qaverrorserverlogtopg", "malformed flag: -=x", {}},
      {{"-h"}, O::kHelp, "false", "qaverrorserverlogtopg", "", {}},
      {{"--help"}, O::kHelp, "false", "qaverrorserverlogtopg", "", {}},
  };
  for (const auto& c : cases) {
    Parsed p = ParseWith(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(p.outcome, c.outcome) << label;
    EXPECT_EQ(p.istask, c.istask) << label;
    EXPECT_EQ(p.project, c.project) << label;
    EXPECT_EQ(p.error, c.error) << label;
    // rest is compared only on success, so its content after an error or help is left unspecified
    // by these tests.
    if (c.outcome == O::kOk) EXPECT_EQ(p.rest, c.rest) << label;
  }
}

TEST(Flags, UsageListsEveryFlagSorted) {
  std::string a, b;
  FlagSet set("prog");
  // Flags are registered project first, yet Usage lists istask first, so entries are sorted by
  // name; each shows the type string, the help on a tab-indented line and the quoted default.
  set.Text(&b, "project", "qaverrorserverlogtopg", "-project qaverrorserverlogtopg");
  set.Text(&a, "istask", "false", "-istask false;-istask true");
  EXPECT_EQ(set.Usage(),
            "Usage of prog:\n"
            "  -istask string\n    \t-istask false;-istask true (default \"false\")\n"
            "  -project string\n    \t-project qaverrorserverlogtopg (default \"qaverrorserverlogtopg\")\n");
}

}  // namespace
}  // namespace opsgate
