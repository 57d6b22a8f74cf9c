// The command line: flags with one or two dashes, and the usage text.
#include "config/flags.h"

#include "base/text.h"

namespace korvo::config {
namespace {

bool parseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  // out is left untouched, so a refused value does not change an earlier setting.
  return false;
}

}  // namespace

FlagsOutcome ParseFlags(const std::vector<std::string>& args) {
  FlagsOutcome out;
  auto fail = [&](std::string msg) {
    out.kind = FlagsOutcome::kError;
    out.error = std::move(msg);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "version" || name == "check") {
      bool& flag = name == "version" ? out.flags.Version : out.flags.Check;
      if (!hasValue) {
        flag = true;
      } else if (!parseBool(value, flag)) {
        return fail("invalid boolean value " + text::Quote(value) + " for -" + name + ": parse error");
      }
    } else if (name == "config") {
      if (!hasValue) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -config");
        value = args[++i];
      }
      out.flags.ConfigPath = value;
    } else if (name == "h" || name == "help") {
      out.kind = FlagsOutcome::kHelp;
      return out;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  return out;
}

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -check\n"
         "    \tcheck the configuration, print \"configuration ok\" or its error, and exit\n"
         "  -config string\n"
         "    \tpath to config file (default: /etc/korvo/agent.yml)\n"
         "  -version\n"
         "    \tprint version and exit\n";
}

}  // namespace korvo::config
