/*
 * Parses text flags into caller-owned strings registered through Text, which also writes each
 * default at once. Parse walks the arguments left to right and stores the first failure in error_.
 * Whatever follows the flags is kept in rest_. Usage lists the flags from the map in name order.
 */
#include "common/flags.h"

namespace opsgate {

void FlagSet::Text(std::string* target, const std::string& name, const std::string& default_value,
                   const std::string& usage) {
  *target = default_value;
  // Registering a name again replaces the earlier entry; the map keeps one flag per name.
  flags_[name] = Flag{target, default_value, usage};
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-", an empty argument or any argument without a leading dash ends the flags and
    // begins rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // For example, "---x" and "-=v" are rejected here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "malformed flag: " + s;
      return Outcome::kError;
    }
    ++i;
    bool has_value = false;
    std::string value;
    size_t eq = name.find('=');
    // Splits at the first "=", so "-a=b=c" sets a to "b=c", and "-a=" sets a to an empty string.
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // "h" and "help" ask for help only when no flag with that name is registered.
      if (name == "h" || name == "help") return Outcome::kHelp;
      error_ = "unknown flag: -" + name;
      return Outcome::kError;
    }
    if (!has_value) {
      if (i < args.size()) {
        // The next argument is taken as the value even if it starts with a dash, so "-x -y" sets x
        // to "-y".
        value = args[i++];
      } else {
        error_ = "missing value for flag: -" + name;
        return Outcome::kError;
      }
    }
    *it->second.target = value;
  }
  // i now points just past the flags, including a consumed "--".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name + " string\n    \t" + flag.usage;
    // A flag with an empty default shows no default in the listing.
    if (!flag.default_value.empty()) out += " (default \"" + flag.default_value + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace opsgate
