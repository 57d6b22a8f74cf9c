// Runs the built korvo-agent and checks exit statuses and exactly what it writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/process.h"

namespace {

using korvo::testing::RunProcess;
using korvo::testing::TempDir;
using testing::MatchesRegex;

const std::string kUsage =
    "Usage of " KORVO_AGENT_BINARY
    ":\n"
    "  -check\n"
    "    \tcheck the configuration, print \"configuration ok\" or its error, and exit\n"
    "  -config string\n"
    "    \tpath to config file (default: /etc/korvo/agent.yml)\n"
    "  -version\n"
    "    \tprint version and exit\n";

// The second command line names a config of broken YAML, so exit status 0 shows that the version
// is printed before any configuration is loaded.
TEST(AgentCLI, VersionReadsNothing) {
  TempDir dir;
  std::string broken = dir.write("broken.yml", "listen: [");
  for (auto args : std::vector<std::vector<std::string>>{{"-version"}, {"--version=true", "-config", broken}}) {
    args.insert(args.begin(), KORVO_AGENT_BINARY);
    auto r = RunProcess(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "korvo-agent v0.1.2\n");
    EXPECT_EQ(r.err, "");
  }
}

// Help exits 0, yet its text goes to stderr like that of the errors, which exit 2 with the cause
// on a line before the usage.
TEST(AgentCLI, BadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n" + kUsage},
      {{"-config"}, 2, "flag needs an argument: -config\n" + kUsage},
      {{"-version=2"}, 2, "invalid boolean value \"2\" for -version: parse error\n" + kUsage},
  };
  for (auto& c : cases) {
    // The binary goes in front, which makes args[1] the flag that failure messages show.
    c.args.insert(c.args.begin(), KORVO_AGENT_BINARY);
    auto r = RunProcess(c.args);
    EXPECT_EQ(r.exitCode, c.code) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
    EXPECT_EQ(r.out, "");
  }
}

TEST(AgentCLI, ConfigFailuresExitOne) {
  TempDir dir;
  struct Case {
    std::string path, line;
  } cases[] = {
      {dir.path(), "config: reading config " + dir.path() + ": is a directory"},
      {dir.write("dup.yml", "listen: a\nlisten: b\n"),
       "config: parsing config " + dir.file("dup.yml") + ": yaml: line 2: mapping key \"listen\" already defined at line 1"},
      {dir.write("ttl.yml", "cache_ttl: 10\n"), "config: invalid cache_ttl \"10\": missing unit in duration \"10\""},
  };
  // Start-up and -check say the same.
  for (const auto& c : cases) {
    for (bool check : {false, true}) {
      std::vector<std::string> args{KORVO_AGENT_BINARY, "-config", c.path};
      if (check) args.push_back("-check");
      auto r = RunProcess(args);
      EXPECT_EQ(r.exitCode, 1) << c.path << (check ? " -check" : "");
      EXPECT_EQ(r.out, "");
      // One log line: local date and time, then the message.
      ASSERT_GE(r.err.size(), 20u);
      EXPECT_THAT(r.err.substr(0, 20), MatchesRegex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )"));
      EXPECT_EQ(r.err.substr(20), c.line + "\n");
    }
  }
}

// -check reads the configuration as start-up does and opens nothing: no cache file, no socket
// (a listen address that is taken or a cache path that cannot be opened does not matter to it).
TEST(AgentCLI, CheckSaysConfigurationOkAndOpensNothing) {
  TempDir dir;
  std::string good = dir.write("good.yml", "listen: unix://" + dir.file("agent.sock") + "\ncache_path: " +
                                               dir.file("missing/cache.db") + "\ncache_tll: 5m\n");
  auto r = RunProcess({KORVO_AGENT_BINARY, "-check", "-config", good});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "configuration ok\n");
  ASSERT_GE(r.err.size(), 20u);
  EXPECT_EQ(r.err.substr(20), "config: unknown key \"cache_tll\" ignored\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("agent.sock")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

}  // namespace
