// Stand-ins for the agent's outside services in a load run: the reputation service over plain
// HTTP on 127.0.0.1, and a DNS server on 127.0.0.1 that answers NXDOMAIN to every question (so
// nothing is on the blocklist). The reputation stand-in answers every lookup at once with 404 (the
// service does not know the indicator), bulk reports with 200; with --malicious-percent P it
// calls a fixed share of indicators malicious instead, chosen by the looked-up digest, so the same
// indicator always gets the same answer.
//
//   policy_standins [--malicious-percent P] [--dns-port N] [--flap-ms N]
//                   (default DNS port 53: run it in a private network namespace)
//
// --flap-ms N makes both misbehave in turns of N milliseconds: the reputation stand-in answers,
// then answers only after 4 seconds (past the agent's check deadline), then cuts its answers off
// after the head, then answers 503; DNS answers in every other turn and is silent in between.
//
// Prints "api URL" and "dns ADDRESS" once both serve; runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>

#include "testing/dns_server.h"
#include "testing/http_server.h"

namespace {

using korvo::testing::HTTPRequest;
using korvo::testing::HTTPResponse;

// The reputation service's answer for an indicator it lists.
constexpr std::string_view kMalicious =
    R"({"data":{"category":"phishing","effective_decision":{"listed":true,"verdict":"phishing"}}})";

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: policy_standins [--malicious-percent P] [--dns-port N] [--flap-ms N]\n");
  std::exit(2);
}

unsigned parseUnsigned(std::string_view t, unsigned max) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || v > max) usage();
  return v;
}

// 0..99 for a lookup path: from the digest's leading hex digits (the agent looks indicators up by
// their SHA-256), or from a plain hash of the path when it holds no digest.
unsigned bucketOf(std::string_view path) {
  std::string_view last = path.substr(path.rfind('/') + 1);
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(last.data(), last.data() + std::min<size_t>(last.size(), 8), v, 16);
  if (ec != std::errc() || end != last.data() + std::min<size_t>(last.size(), 8)) {
    v = 2166136261u;
    for (char c : path) v = (v ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  return v % 100;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned maliciousPercent = 0;
  unsigned dnsPort = 53;
  unsigned flapMs = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view f = argv[i];
    if (i + 1 >= argc) usage();
    if (f == "--malicious-percent") maliciousPercent = parseUnsigned(argv[++i], 100);
    else if (f == "--dns-port") dnsPort = parseUnsigned(argv[++i], 65535);
    else if (f == "--flap-ms") flapMs = parseUnsigned(argv[++i], 3600000);
    else usage();
  }

  // Blocked before the servers start their threads, so only the wait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    korvo::testing::HTTPServer api;
    api.KeepRequests(false);
    static std::atomic<unsigned> turn{0};
    auto lookup = [maliciousPercent](const HTTPRequest& req) {
      switch (turn.load() % 4) {
        case 1: return HTTPResponse{.status = 404, .delay = std::chrono::seconds(4)};
        case 2: return HTTPResponse{.status = 200, .body = std::string(kMalicious), .truncateBodyAt = 0};
        case 3: return HTTPResponse{.status = 503};
        default: break;
      }
      if (bucketOf(req.path) < maliciousPercent) return HTTPResponse{.body = std::string(kMalicious)};
      return HTTPResponse{.status = 404};
    };
    api.Handle("/api/v1/lookup/*", lookup);
    api.Handle("/api/v1/public/lookup/*", lookup);
    api.Handle("/api/v1/reports/bulk", HTTPResponse{.status = 200});

    korvo::testing::DNSServer dns(static_cast<uint16_t>(dnsPort));
    dns.KeepQueries(false);

    std::printf("api %s\ndns %s\n", api.URL().c_str(), dns.Address().c_str());
    std::fflush(stdout);
    if (flapMs == 0) {
      int sig = 0;
      sigwait(&stop, &sig);
    } else {
      timespec period{static_cast<time_t>(flapMs / 1000), static_cast<long>(flapMs % 1000) * 1000000L};
      while (sigtimedwait(&stop, nullptr, &period) < 0) {
        unsigned t = ++turn;
        dns.SetDefault(t % 2 == 0 ? korvo::testing::DNSAnswer::NXDomain() : korvo::testing::DNSAnswer::Silence());
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "policy_standins: %s\n", e.what());
    return 1;
  }
  return 0;
}
