// The command line: the flags, their spellings and the faults named.
#include "config/flags.h"

#include <gtest/gtest.h>

namespace korvo::config {
namespace {

TEST(Flags, Table) {
  using K = FlagsOutcome::Kind;
  // The rows go from accepted forms through early stops to help and errors. "-bogus" stands after
  // each stopping argument because it would give an error if parsing went on.
  struct Case {
    std::vector<std::string> args;
    K kind;
    std::string config;
    bool version;
    std::string error;
  } cases[] = {
      {{}, K::kRun, "", false, ""},
      {{"-config", "a.yml"}, K::kRun, "a.yml", false, ""},
      {{"--config=a.yml"}, K::kRun, "a.yml", false, ""},
      {{"-config=a=b"}, K::kRun, "a=b", false, ""},
      {{"-config", "-version"}, K::kRun, "-version", false, ""},  // the next argument is the value
      {{"-config=a", "-config=b"}, K::kRun, "b", false, ""},
      {{"-config="}, K::kRun, "", false, ""},
      {{"-version"}, K::kRun, "", true, ""},
      {{"--version=T"}, K::kRun, "", true, ""},
      {{"-version", "-version=false"}, K::kRun, "", false, ""},
      {{"-version", "false"}, K::kRun, "", true, ""},  // a separate argument is not its value
      {{"file", "-bogus"}, K::kRun, "", false, ""},    // stops at the first non-flag
      {{"-", "-bogus"}, K::kRun, "", false, ""},
      {{"--", "-bogus"}, K::kRun, "", false, ""},
      {{"-h"}, K::kHelp, "", false, ""},
      {{"--help"}, K::kHelp, "", false, ""},
      {{"-conf", "x"}, K::kError, "", false, "flag provided but not defined: -conf"},
      {{"-config"}, K::kError, "", false, "flag needs an argument: -config"},
      {{"-version=yes"}, K::kError, "", false, "invalid boolean value \"yes\" for -version: parse error"},
      {{"---config=x"}, K::kError, "", false, "bad flag syntax: ---config=x"},
      {{"-=x"}, K::kError, "", false, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    // Joins the arguments so that a failed row can be told from the others; the empty list gives
    // an empty label.
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    FlagsOutcome out = ParseFlags(c.args);
    EXPECT_EQ(out.kind, c.kind) << label;
    EXPECT_EQ(out.error, c.error) << label;
    // Flags are compared for kRun alone: after help or an error they hold only what was read
    // before parsing ended.
    if (c.kind == K::kRun) {
      EXPECT_EQ(out.flags.ConfigPath, c.config) << label;
      EXPECT_EQ(out.flags.Version, c.version) << label;
    }
  }
}

}  // namespace
}  // namespace korvo::config
