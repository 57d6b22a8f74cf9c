// korvo-agent: the entry point. Parses the command line, loads the configuration and assembles
// the services; everything it builds is owned here and ended here, in reverse order.
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/product.h"
#include "config/config.h"
#include "config/flags.h"
#include "metrics/metrics.h"

namespace {

int run(int argc, char** argv) {
  using korvo::config::FlagsOutcome;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? argv[0] : "korvo-agent";

  FlagsOutcome flags = korvo::config::ParseFlags(args);
  switch (flags.kind) {
    case FlagsOutcome::kHelp:
      std::fputs(korvo::config::Usage(program).c_str(), stderr);
      return 0;
    case FlagsOutcome::kError:
      std::fprintf(stderr, "%s\n%s", flags.error.c_str(), korvo::config::Usage(program).c_str());
      return 2;
    case FlagsOutcome::kRun:
      break;
  }
  if (flags.flags.Version) {
    std::printf("korvo-agent v%.*s\n", static_cast<int>(korvo::kVersion.size()), korvo::kVersion.data());
    return 0;
  }

  auto cfg = korvo::config::Load(flags.flags.ConfigPath);
  if (!cfg) korvo::Fatalf("config: {}", cfg.error());

  // The services are assembled here as they are built; until then the agent stops after a
  // successful configuration load.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The metric families exist from the start, before the command line is read.
  korvo::metrics::Agent();
  return run(argc, argv);
}
