// One whole policy request as Postfix makes it: the client writes a full request (the attributes
// Postfix sends for a RCPT TO) on a Unix socket and reads the answer. The server side is the
// policy service with a real Checker whose indicators are all in a warm cache
// file, so no network is involved. BM_DoNothingResponder answers the same requests without
// looking at them: the socket's own cost, for comparison.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "cache/cache.h"
#include "checker/checker.h"
#include "net/stack.h"
#include "checker/ioc.h"
#include "policy/server.h"
#include "testing/cache_writes.h"

using korvo::testing::SetNow;

namespace korvo::policy {
namespace {

std::string postfixRequest(std::string_view sender, std::string_view client) {
  std::string r = "request=smtpd_access_policy\nprotocol_state=RCPT\nprotocol_name=ESMTP\n";
  r += "client_address=" + std::string(client) + "\n";
  r += "client_name=mail.shop.example\nclient_port=54321\nreverse_client_name=mail.shop.example\n"
       "server_address=198.51.100.25\nserver_port=25\nhelo_name=mail.shop.example\n";
  r += "sender=" + std::string(sender) + "\n";
  r += "recipient=alice@mx.example.org\nrecipient_count=0\nqueue_id=\ninstance=1a2b.65f0c1d2.3e4f5.0\n"
       "size=0\netrn_domain=\nstress=\nsasl_method=\nsasl_username=\nsasl_sender=\nccert_subject=\n"
       "ccert_issuer=\nccert_fingerprint=\nccert_pubkey_fingerprint=\nencryption_protocol=TLSv1.3\n"
       "encryption_cipher=TLS_AES_256_GCM_SHA384\nencryption_keysize=256\npolicy_context=\n"
       "compatibility_level=3.6\nmail_version=3.7.10\n\n";
  return r;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) std::abort();
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads one answer (up to and including its empty line) into buf; returns its length.
size_t readAnswer(int fd, char* buf, size_t cap) {
  size_t have = 0;
  while (have < 2 || std::memcmp(buf + have - 2, "\n\n", 2) != 0) {
    ssize_t n = ::read(fd, buf + have, cap - have);
    if (n <= 0) std::abort();
    have += static_cast<size_t>(n);
  }
  return have;
}

double processCPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Wall time per round trip is mostly the two thread wake-ups, and on a busy machine mostly noise;
// process_cpu_per_request (both sides, user and system) is the steadier figure.
void roundTrips(benchmark::State& state, int fd, const std::string& request, std::string_view want) {
  char buf[512];
  double cpu0 = processCPUSeconds();
  for (auto _ : state) {
    writeAll(fd, request);
    size_t n = readAnswer(fd, buf, sizeof(buf));
    if (std::string_view(buf, n) != want) state.SkipWithError("unexpected answer");
  }
  double cpu = processCPUSeconds() - cpu0;
  state.counters["process_cpu_per_request"] =
      benchmark::Counter(cpu / static_cast<double>(std::max<int64_t>(state.iterations(), 1)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.size()));
}

struct Warm {
  net::Stack stack{{.threads = 2}};
  std::string dir;
  std::unique_ptr<cache::Cache> cache;
  std::unique_ptr<checker::APIClient> api;
  std::unique_ptr<checker::Checker> checker;

  Warm() {
    dir = (std::filesystem::temp_directory_path() / "korvo-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    cache::Options o;
    o.Cleanup = false;
    auto c = cache::Cache::Open(dir + "/cache.db", std::chrono::hours(1), o);
    if (!c) std::abort();
    cache = std::move(*c);
    cache::Result benign;
    benign.verdict.AlreadyKnown = true;
    benign.verdict.DecisionSource = "scoring";
    benign.verdict.Verdict = "benign";
    benign.verdict.Score = std::string("3");
    cache::Result listed;
    listed.verdict.Malicious = true;
    listed.verdict.Reason = "domain listed as phishing";
    listed.verdict.AlreadyKnown = true;
    if (!SetNow(*cache, checker::hashIOC("shop.example"), benign) || !SetNow(*cache, checker::hashIOC("192.0.2.1"), cache::Result{}) ||
        !SetNow(*cache, checker::hashIOC("phish.example"), listed))
      std::abort();
    // Nothing listens here: a lookup would fail, and the answers would show it.
    api = checker::NewAPIClient(stack.http, "http://127.0.0.1:9", "");
    checker = checker::New(*cache, *api, nullptr, metrics::Agent());
  }
  ~Warm() {
    checker.reset();
    cache->Close();
    std::filesystem::remove_all(dir);
  }
};

void servedByPolicy(benchmark::State& state, std::string_view sender, std::string_view want) {
  Warm w;
  const std::string path = w.dir + "/policy.sock";
  auto server = Server::New(w.stack.loop, path, "550 rejected", *w.checker, nullptr);
  if (!server->Listen()) std::abort();
  auto served = net::asio::co_spawn(w.stack.loop.Executor(), server->Serve(), net::asio::use_future);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) std::abort();
  roundTrips(state, fd, postfixRequest(sender, "192.0.2.1"), want);
  ::close(fd);
  if (!net::RunSync(w.stack.loop.Executor(), server->Stop(Deadline{})) || !served.get()) std::abort();
}

void BM_PolicyRequestCachedDunno(benchmark::State& state) {
  servedByPolicy(state, "orders@shop.example", "action=DUNNO\n\n");
}
BENCHMARK(BM_PolicyRequestCachedDunno)->UseRealTime();

void BM_PolicyRequestCachedReject(benchmark::State& state) {
  servedByPolicy(state, "billing@phish.example", "action=REJECT 550 domain listed as phishing\n\n");
}
BENCHMARK(BM_PolicyRequestCachedReject)->UseRealTime();

// Reads requests and answers each empty line with DUNNO; parses nothing.
void BM_DoNothingResponder(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  std::thread responder([fd = sv[1]] {
    char buf[8192];
    bool atLineStart = true;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n' && atLineStart) writeAll(fd, "action=DUNNO\n\n");
        atLineStart = buf[i] == '\n';
      }
    }
    ::close(fd);
  });
  roundTrips(state, sv[0], postfixRequest("orders@shop.example", "192.0.2.1"), "action=DUNNO\n\n");
  ::close(sv[0]);
  responder.join();
}
BENCHMARK(BM_DoNothingResponder)->UseRealTime();

}  // namespace
}  // namespace korvo::policy
