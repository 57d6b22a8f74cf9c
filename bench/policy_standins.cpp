// Stand-ins for the agent's outside services in a load run: the reputation service over plain
// HTTP on 127.0.0.1, and a DNS server on 127.0.0.1 that answers NXDOMAIN to every question (so
// nothing is on the blocklist). The reputation stand-in answers every lookup at once with 404 (the
// service does not know the indicator), bulk reports with 200; with --malicious-percent P it
// calls a fixed share of indicators malicious instead, chosen by the looked-up digest, so the same
// indicator always gets the same answer.
//
//   policy_standins [--malicious-percent P] [--dns-port N] [--flap-ms N] [--api-silent] [--dns-silent]
//                   [--dns-delay-ms N] [--api-delay-ms N]
//                   (default DNS port 53: run it in a private network namespace)
//
// --api-delay-ms N makes the reputation stand-in answer each lookup N milliseconds after it came,
// as a distant service does. "GET /stand-in/lookups" lists the lookups received so far, one line
// each: "RECEIVED_NS KEY API_KEY", RECEIVED_NS on the steady clock (CLOCK_MONOTONIC) and KEY the
// last element of the path; so a run with several agents (each with an API key of its own) can
// count who asked what, and when.
//
// --flap-ms N makes both misbehave in turns of N milliseconds: the reputation stand-in answers,
// then answers only after 4 seconds (past the agent's check deadline), then cuts its answers off
// after the head, then answers 503; DNS answers in every other turn and is silent in between.
//
// --api-silent makes the reputation stand-in a black hole: it accepts every connection, reads and
// drops what is sent, and never answers (one thread and epoll, so ten thousand waiting connections
// cost no threads). --dns-silent makes DNS answer nothing. --dns-delay-ms N makes DNS send each
// answer N milliseconds after its question, as a slow blocklist server does.
//
// Prints "api URL" and "dns ADDRESS" once both serve; runs until SIGINT or SIGTERM.
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "testing/dns_server.h"
#include "testing/http_server.h"

namespace {

using korvo::testing::HTTPRequest;
using korvo::testing::HTTPResponse;

// The reputation service's answer for an indicator it lists.
constexpr std::string_view kMalicious =
    R"({"data":{"category":"phishing","effective_decision":{"listed":true,"verdict":"phishing"}}})";

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: policy_standins [--malicious-percent P] [--dns-port N] [--flap-ms N]\n"
               "                       [--api-silent] [--dns-silent] [--dns-delay-ms N] [--api-delay-ms N]\n");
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

// A listener on 127.0.0.1 that accepts every connection and never answers: what the agent meets
// when the reputation service hangs. Closes a connection when its client does.
class BlackHole {
 public:
  BlackHole() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listenFd_, 65535) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::system_error(errno, std::generic_category(), "black hole listener");
    port_ = ntohs(sa.sin_port);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep_ < 0 || wake_ < 0) throw std::system_error(errno, std::generic_category(), "black hole epoll");
    add(listenFd_);
    add(wake_);
    thread_ = std::thread([this] { loop(); });
  }
  ~BlackHole() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(listenFd_);
    ::close(wake_);
    ::close(ep_);  // the connections still open go with the process
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void add(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }

  void loop() {
    epoll_event events[256];
    char sink[16384];
    for (;;) {
      int n = ::epoll_wait(ep_, events, 256, -1);
      for (int k = 0; k < n; ++k) {
        int fd = events[k].data.fd;
        if (fd == wake_) return;
        if (fd == listenFd_) {
          int c;
          while ((c = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) add(c);
          continue;
        }
        ssize_t r;
        while ((r = ::recv(fd, sink, sizeof sink, 0)) > 0) {
        }
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) ::close(fd);
      }
    }
  }

  int listenFd_ = -1, ep_ = -1, wake_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// As many descriptors as the hard limit allows: a black hole holds one per waiting lookup.
void raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned maliciousPercent = 0;
  unsigned dnsPort = 53;
  unsigned flapMs = 0;
  unsigned dnsDelayMs = 0;
  unsigned apiDelayMs = 0;
  bool apiSilent = false, dnsSilent = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view f = argv[i];
    if (f == "--api-silent" || f == "--dns-silent") {
      (f == "--api-silent" ? apiSilent : dnsSilent) = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    if (f == "--malicious-percent") maliciousPercent = parseUnsigned(argv[++i], 100);
    else if (f == "--dns-port") dnsPort = parseUnsigned(argv[++i], 65535);
    else if (f == "--flap-ms") flapMs = parseUnsigned(argv[++i], 3600000);
    else if (f == "--dns-delay-ms") dnsDelayMs = parseUnsigned(argv[++i], 60000);
    else if (f == "--api-delay-ms") apiDelayMs = parseUnsigned(argv[++i], 60000);
    else usage();
  }
  if (flapMs != 0 && (apiSilent || dnsSilent)) usage();
  raiseFileLimit();

  // Blocked before the servers start their threads, so only the wait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    // Before the server, whose threads use them until it goes.
    std::mutex seenMu;
    std::string seen;  // the lookups' lines
    korvo::testing::HTTPServer api;
    api.KeepRequests(false);
    static std::atomic<unsigned> turn{0};
    auto lookup = [maliciousPercent, apiDelayMs, &seenMu, &seen](const HTTPRequest& req) {
      {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
        std::lock_guard lock(seenMu);
        seen += std::to_string(ns.count()) + " " + req.path.substr(req.path.rfind('/') + 1) + " " +
                req.Header("X-API-Key").value_or("-") + "\n";
      }
      const std::chrono::milliseconds delay(apiDelayMs);
      switch (turn.load() % 4) {
        case 1: return HTTPResponse{.status = 404, .delay = std::chrono::seconds(4)};
        case 2: return HTTPResponse{.status = 200, .body = std::string(kMalicious), .truncateBodyAt = 0};
        case 3: return HTTPResponse{.status = 503};
        default: break;
      }
      if (bucketOf(req.path) < maliciousPercent) return HTTPResponse{.body = std::string(kMalicious), .delay = delay};
      return HTTPResponse{.status = 404, .delay = delay};
    };
    api.Handle("/api/v1/lookup/*", lookup);
    api.Handle("/api/v1/public/lookup/*", lookup);
    api.Handle("/api/v1/reports/bulk", HTTPResponse{.status = 200});
    api.Handle("/stand-in/lookups", [&seenMu, &seen](const HTTPRequest&) {
      std::lock_guard lock(seenMu);
      return HTTPResponse{.body = seen};
    });

    korvo::testing::DNSServer dns(static_cast<uint16_t>(dnsPort));
    dns.KeepQueries(false);
    if (dnsSilent) dns.SetDefault(korvo::testing::DNSAnswer::Silence());
    dns.SetDelay(std::chrono::milliseconds(dnsDelayMs));
    std::optional<BlackHole> hole;
    if (apiSilent) hole.emplace();

    std::printf("api %s\ndns %s\n", (hole ? hole->URL() : api.URL()).c_str(), dns.Address().c_str());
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
