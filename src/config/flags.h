// The agent's command line: -config PATH, -check and -version.
//
// A flag has one or two leading dashes. -config takes "-config=x" or "-config x"; -version and
// -check are set by their bare names or takes "=true"/"=false" and the other boolean spellings (1 t T TRUE true
// True / 0 f F FALSE false False). Parsing stops at the first argument that does not start
// with a dash (or is a lone "-") and after "--"; what follows is ignored. The last occurrence of
// a flag wins. Names are matched exactly: no abbreviations.
#pragma once

#include <string>
#include <vector>

namespace korvo::config {

struct Flags {
  std::string ConfigPath;  // empty: the default path
  bool Version = false;
  bool Check = false;  // load the configuration, say whether it is good, and exit
};

struct FlagsOutcome {
  enum Kind { kRun, kHelp, kError } kind = kRun;
  Flags flags;
  std::string error;  // one line naming the fault, for kError
};

// args excludes the program name.
FlagsOutcome ParseFlags(const std::vector<std::string>& args);

// The usage summary: every flag with its help text.
std::string Usage(const std::string& program);

}  // namespace korvo::config
