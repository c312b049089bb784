#pragma once

// Command-line flags: "-name value", "-name=value", one or two
// dashes; "--" ends the flags; parsing stops at the first argument that is not
// a flag. Only text flags exist.

#include <map>
#include <string>
#include <vector>

namespace opsgate {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a text flag; `*target` gets the default now.
  void Text(std::string* target, const std::string& name, const std::string& default_value,
            const std::string& usage);

  // Parses `args` (without the program name). With kError, `error` holds the
  // line to print before the usage.
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& error() const { return error_; }
  // Arguments left after the flags.
  const std::vector<std::string>& rest() const { return rest_; }
  // The usage listing, each flag on two lines, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    std::string* target;
    std::string default_value;
    std::string usage;
  };

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace opsgate
