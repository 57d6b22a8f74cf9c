// Serves the HTTP check service on loopback for a load generator, with a cache that already holds
// the verdicts of "shop.example" and "192.0.2.1", so that "GET /check" with them never leaves the
// process. Prints "listening ADDRESS" once ready; stops on SIGINT or SIGTERM.
//
//   httpcheck_bench_server [ADDRESS]     (default 127.0.0.1:0, any free port)
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>

#include <boost/asio/use_future.hpp>

#include "cache/cache.h"
#include "checker/checker.h"
#include "net/stack.h"
#include "checker/ioc.h"
#include "httpcheck/server.h"
#include "metrics/metrics.h"
#include "testing/cache_writes.h"

using korvo::testing::SetNow;

using namespace korvo;

int main(int argc, char** argv) {
  // Only the wait below sees the stop signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string dir = (std::filesystem::temp_directory_path() / "korvo-httpbench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  cache::Options co;
  co.Cleanup = false;
  auto c = cache::Cache::Open(dir + "/cache.db", std::chrono::hours(1), co);
  if (!c) return 1;
  cache::Result benign;
  benign.verdict.Verdict = "benign";
  benign.verdict.AlreadyKnown = true;
  benign.verdict.DecisionSource = "scoring";
  benign.verdict.Score = "3";
  benign.verdict.Confidence = "high";
  if (!SetNow(**c, checker::hashIOC("shop.example"), benign) || !SetNow(**c, checker::hashIOC("192.0.2.1"), cache::Result{})) {
    return 1;
  }
  // Nothing listens here: a lookup would fail and show in the figures.
  net::Stack stack;
  auto api = checker::NewAPIClient(stack.http, "http://127.0.0.1:9", "");
  auto chk = checker::New(**c, *api, nullptr, metrics::Agent());

  auto srv = httpcheck::Server::New(stack.loop, argc > 1 ? argv[1] : "127.0.0.1:0", *chk, nullptr);
  if (auto st = srv->Listen(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("listening %s\n", srv->Addr().c_str());
  std::fflush(stdout);
  auto served = net::asio::co_spawn(stack.loop.Executor(), srv->Serve(), net::asio::use_future);
  int sig = 0;
  sigwait(&stop, &sig);
  (void)net::RunSync(stack.loop.Executor(), srv->Stop(Deadline::After(std::chrono::seconds(5))));
  (void)served.get();
  srv.reset();
  (void)(*c)->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
