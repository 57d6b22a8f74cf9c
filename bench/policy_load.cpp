// A load generator for a policy service, speaking as Postfix's smtpd does at RCPT: each connection
// sends a request of about 30 attributes, waits for the whole answer, then sends the next. A few
// threads (two by default) drive all connections through epoll, so the generator takes little of
// the CPU it shares with the service under test.
//
//   policy_load (--unix PATH | --tcp HOST:PORT) [--connections N] [--duration SECONDS | --requests N]
//               [--mode warm|cold] [--warmup SECONDS] [--seed N] [--ip-base N] [--threads N]
//               [--timeout SECONDS] [--record FILE] [--exit-on-close] [--shuffle K]
//
// warm: senders from 100 hot domains, clients from 100 hot addresses; every hot domain and address
//       is sent once, on one connection, before the clock starts, so a caching service answers
//       the measured requests from its cache.
// cold: every request carries a sender domain and a client address not used before: domains
//       "c<seed>-<n>.cold.example" and addresses walking 10.0.0.0/8 from --ip-base (derived from
//       the seed when not given); the seed defaults to the clock. With --requests N and a fixed
//       --seed and --ip-base, the same N pairs on every run: what the hosts of a fleet are all
//       sent; --shuffle K sends them in an order drawn from K (the same K, the same order)
//       rather than as numbered.
//
// Prints one line: requests=, seconds=, rps=, latency percentiles in microseconds (send to whole
// answer), errors= (malformed answers, closed connections, time-outs; a broken connection is
// opened again), the answers by action (dunno=, reject=, other=) and the generator's own CPU time.
//
// --record FILE appends a line per answered request: "dunno|reject|other DOMAIN IP DOMAINKEY
// IPKEY SENT_NS LATENCY_US", the keys being the agent's cache keys of the two indicators, SENT_NS
// when the request went out on the steady clock (CLOCK_MONOTONIC, comparable between the
// processes of one machine) and LATENCY_US the time to its whole answer. --exit-on-close ends the
// run at the first broken connection (for runs that kill the service).
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "checker/ioc.h"
#include "load_args.h"
#include "policy_request.h"
#include "policy_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvo::bench::coldDomain;
using korvo::bench::ipText;
using korvo::bench::PolicyAddress;
using korvo::bench::postfixRequest;

constexpr int kHot = 100;               // hot sender domains, and hot client addresses
constexpr size_t kMaxAnswer = 64 * 1024;  // more than this without an empty line is an error

struct Options {
  std::optional<PolicyAddress> addr;
  int connections = 16;
  double duration = 10;
  long requests = 0;  // when set, measure this many requests instead of a duration
  bool cold = false;
  double warmup = 0;
  uint64_t seed = 0;
  bool seedGiven = false;
  uint32_t ipBase = 0;
  bool ipBaseGiven = false;
  int threads = 2;
  double timeout = 10;
  std::string record;        // every answered request goes here: action, the indicators and their keys
  bool exitOnClose = false;  // the whole run ends at the first broken connection (the service died)
  uint64_t shuffle = 0;      // cold with --requests: the order of the pairs, drawn from this; 0: as numbered
};

constexpr korvo::bench::Usage usage{
    "policy_load",
    "usage: policy_load (--unix PATH | --tcp HOST:PORT) [--connections N] [--duration SECONDS | --requests N]\n"
    "                   [--mode warm|cold] [--warmup SECONDS] [--seed N] [--ip-base N] [--threads N]\n"
    "                   [--timeout SECONDS] [--record FILE] [--exit-on-close] [--shuffle K]\n"};

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view f = argv[i];
    if (f == "--exit-on-close") {
      o.exitOnClose = true;
      continue;
    }
    if (i + 1 >= argc) usage("missing value");
    const char* v = argv[++i];
    if (f == "--unix" || f == "--tcp") {
      o.addr = usage.Address(f, v);
    } else if (f == "--connections") {
      o.connections = static_cast<int>(usage.Count(v));
    } else if (f == "--duration") {
      o.duration = usage.Number(v);
    } else if (f == "--requests") {
      o.requests = static_cast<long>(usage.Count(v));
    } else if (f == "--mode") {
      std::string_view m = v;
      if (m != "warm" && m != "cold") usage("mode is warm or cold");
      o.cold = m == "cold";
    } else if (f == "--warmup") {
      o.warmup = usage.Number(v);
    } else if (f == "--seed") {
      o.seed = usage.Count(v);
      o.seedGiven = true;
    } else if (f == "--ip-base") {
      o.ipBase = static_cast<uint32_t>(usage.Count(v) & 0xFFFFFF);
      o.ipBaseGiven = true;
    } else if (f == "--threads") {
      o.threads = static_cast<int>(usage.Count(v));
    } else if (f == "--record") {
      o.record = v;
    } else if (f == "--timeout") {
      o.timeout = usage.Number(v);
    } else if (f == "--shuffle") {
      o.shuffle = usage.Count(v);
    } else {
      usage("unknown option");
    }
  }
  if (!o.addr) usage("--unix or --tcp is needed");
  if (o.connections < 1 || o.threads < 1) usage("--connections and --threads must be at least 1");
  if (o.requests == 0 && o.duration <= 0) usage("--duration must be positive");
  if (o.timeout <= 0) usage("--timeout must be positive");
  if (o.shuffle != 0 && (!o.cold || o.requests == 0)) usage("--shuffle needs --mode cold and --requests");
  o.threads = std::min(o.threads, o.connections);
  if (!o.seedGiven)
    o.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
             (static_cast<uint64_t>(::getpid()) << 32);
  if (!o.ipBaseGiven) o.ipBase = static_cast<uint32_t>((o.seed * 0x9E3779B97F4A7C15ull) >> 40);
  return o;
}

uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string hotDomain(int i) { return "hot" + std::to_string(i) + ".warm.example"; }
std::string hotIP(int i) { return "198.18.0." + std::to_string(i + 1); }  // the benchmarking range

enum class Action { kDunno, kReject, kOther, kMalformed };

// One answer: a single "action=..." line and the empty line.
Action classify(std::string_view answer) {
  if (!answer.starts_with("action=") || !answer.ends_with("\n\n")) return Action::kMalformed;
  std::string_view value = answer.substr(7, answer.size() - 9);
  if (value.empty() || value.find('\n') != std::string_view::npos) return Action::kMalformed;
  std::string word(value.substr(0, value.find(' ')));
  for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (word == "dunno") return Action::kDunno;
  if (word == "reject") return Action::kReject;
  return Action::kOther;
}

struct Shared {
  Options opt;
  Clock::time_point measureFrom;  // end of the warm-up
  Clock::time_point measureTo;    // duration mode: no request is sent after this
  std::atomic<uint64_t> coldCounter{0};
  std::atomic<long> tickets{0};   // requests mode: measured requests handed out
  std::atomic<uint64_t> instance{0};
  std::atomic<bool> stop{false};  // --exit-on-close: a connection broke
  std::vector<uint32_t> order;    // --shuffle: the cold pair sent n-th
};

struct Stats {
  std::vector<uint64_t> latencyNs;  // measured requests
  uint64_t errors = 0, dunno = 0, reject = 0, other = 0;
  Clock::time_point lastDone{};
};

struct Conn {
  int fd = -1;
  std::string out;
  size_t outOff = 0;
  std::string in;
  std::string domain, ip;  // the request's indicators, for --record
  bool busy = false;      // a request is out and its answer not yet complete
  bool measured = false;  // that request counts
  bool idle = false;      // sends no more
  bool wantOut = false;   // EPOLLOUT is armed
  Clock::time_point sent{};
  Clock::time_point retryAt{};
};

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

class Worker {
 public:
  Worker(Shared& sh, int index, std::vector<int> fds) : sh_(sh), rng_(sh.opt.seed ^ (0xA5A5A5A5ull * (index + 1))) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    conns_.resize(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) {
      conns_[i].fd = fds[i];
      if (fds[i] >= 0) watch(i);
    }
    stats_.latencyNs.reserve(1 << 16);
  }
  ~Worker() { ::close(ep_); }

  Stats& stats() { return stats_; }
  const std::string& records() const { return records_; }

  void Run() {
    const auto timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sh_.opt.timeout));
    for (size_t i = 0; i < conns_.size(); ++i) next(i, Clock::now());
    Clock::time_point drainUntil{}, nextSweep{};
    epoll_event events[256];
    for (;;) {
      int n = ::epoll_wait(ep_, events, 256, 10);
      Clock::time_point now = Clock::now();
      for (int k = 0; k < n; ++k) {
        size_t i = events[k].data.u32;
        Conn& c = conns_[i];
        if (c.fd < 0) continue;
        if ((events[k].events & EPOLLOUT) && !writeSome(i, now)) continue;
        if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readSome(i, now);
      }
      // Time-outs, reconnections and the end of the run are looked at every few milliseconds,
      // not after every answer.
      if (n > 0 && now < nextSweep) continue;
      nextSweep = now + std::chrono::milliseconds(5);
      if (sh_.stop.load(std::memory_order_relaxed)) break;
      bool anyBusy = false, anyLive = false;
      for (size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (c.busy && now - c.sent > timeout) fail(i, now);
        if (c.fd < 0 && !c.idle && now >= c.retryAt) reopen(i, now);
        anyBusy |= c.busy;
        anyLive |= !c.idle;
      }
      if (!anyLive && !anyBusy) break;
      if (stopping(now)) {
        // No new requests; the answers already asked for have a short while to arrive.
        if (drainUntil == Clock::time_point{}) drainUntil = now + std::min<Clock::duration>(timeout, std::chrono::seconds(5));
        if (!anyBusy) break;
        if (now >= drainUntil) {
          for (size_t i = 0; i < conns_.size(); ++i)
            if (conns_[i].busy) fail(i, now);
          break;
        }
      }
    }
    for (Conn& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }

 private:
  bool stopping(Clock::time_point now) const {
    if (sh_.opt.requests > 0) return sh_.tickets.load(std::memory_order_relaxed) >= sh_.opt.requests;
    return now >= sh_.measureTo;
  }

  void watch(size_t i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    conns_[i].wantOut = false;
    setNonBlocking(conns_[i].fd);
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, conns_[i].fd, &ev);
  }

  void countError(Clock::time_point now) {
    if (now >= sh_.measureFrom) ++stats_.errors;
  }

  // The connection broke, answered wrongly or too late: an error, and it is opened again.
  void fail(size_t i, Clock::time_point now) {
    Conn& c = conns_[i];
    countError(now);
    if (sh_.opt.exitOnClose) sh_.stop.store(true, std::memory_order_relaxed);
    if (c.fd >= 0) {
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
      c.fd = -1;
    }
    c.busy = false;
    c.in.clear();
    c.retryAt = now;
  }

  void reopen(size_t i, Clock::time_point now) {
    Conn& c = conns_[i];
    if (stopping(now)) {
      c.idle = true;
      return;
    }
    c.fd = korvo::bench::Connect(*sh_.opt.addr);
    if (c.fd < 0) {
      countError(now);
      c.retryAt = now + std::chrono::milliseconds(100);
      return;
    }
    watch(i);
    next(i, now);
  }

  // Sends the connection's next request, unless the run is over.
  void next(size_t i, Clock::time_point now) {
    Conn& c = conns_[i];
    if (c.fd < 0) return;
    bool measured = false;
    if (sh_.opt.requests > 0) {
      if (now >= sh_.measureFrom) {
        if (sh_.tickets.fetch_add(1, std::memory_order_relaxed) >= sh_.opt.requests) {
          c.idle = true;
          return;
        }
        measured = true;
      }
    } else if (now >= sh_.measureTo) {
      c.idle = true;
      return;
    }
    uint64_t inst = sh_.instance.fetch_add(1, std::memory_order_relaxed);
    if (sh_.opt.cold) {
      uint64_t n = sh_.coldCounter.fetch_add(1, std::memory_order_relaxed);
      if (n < sh_.order.size()) n = sh_.order[n];
      c.domain = coldDomain(sh_.opt.seed, n);
      c.ip = ipText((10u << 24) | ((sh_.opt.ipBase + static_cast<uint32_t>(n)) & 0xFFFFFF));
    } else {
      c.domain = hotDomain(static_cast<int>(splitmix(rng_) % kHot));
      c.ip = hotIP(static_cast<int>(splitmix(rng_) % kHot));
    }
    c.out = postfixRequest(c.domain, c.ip, inst);
    c.outOff = 0;
    c.busy = true;
    c.measured = measured;
    c.sent = Clock::now();
    writeSome(i, c.sent);
  }

  // False when the connection failed.
  bool writeSome(size_t i, Clock::time_point now) {
    Conn& c = conns_[i];
    while (c.outOff < c.out.size()) {
      ssize_t w = ::send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (w <= 0) {
        fail(i, now);
        return false;
      }
      c.outOff += static_cast<size_t>(w);
    }
    bool want = c.outOff < c.out.size();
    if (want != c.wantOut) {
      epoll_event ev{};
      ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
      ev.data.u32 = static_cast<uint32_t>(i);
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
      c.wantOut = want;
    }
    return true;
  }

  void readSome(size_t i, Clock::time_point now) {
    Conn& c = conns_[i];
    char buf[4096];
    for (;;) {
      ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (r <= 0) {
        if (c.busy || !c.idle) {
          fail(i, now);
        } else {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
          ::close(c.fd);
          c.fd = -1;
        }
        return;
      }
      c.in.append(buf, static_cast<size_t>(r));
      // A short read took all there was; epoll reports the rest, saving a recv per answer.
      if (static_cast<size_t>(r) < sizeof buf) break;
    }
    size_t end = c.in.find("\n\n");
    if (end == std::string::npos) {
      if (c.in.size() > kMaxAnswer) fail(i, now);
      return;
    }
    // An answer nobody asked for, or bytes after the answer, put the stream out of step.
    if (!c.busy || end + 2 != c.in.size()) {
      fail(i, now);
      return;
    }
    Clock::time_point done = Clock::now();
    Action a = classify(c.in);
    if (a == Action::kMalformed) {
      fail(i, done);
      return;
    }
    if (!sh_.opt.record.empty()) {
      records_ += a == Action::kDunno ? "dunno " : a == Action::kReject ? "reject " : "other ";
      records_ += c.domain + " " + c.ip + " " + korvo::checker::hashIOC(c.domain) + " " +
                  korvo::checker::hashIOC(c.ip) + " " +
                  std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(c.sent.time_since_epoch()).count()) +
                  " " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(done - c.sent).count()) + "\n";
    }
    // Duration mode counts the answers that complete within the measured window.
    bool counts = sh_.opt.requests > 0 ? c.measured : (done >= sh_.measureFrom && done <= sh_.measureTo);
    if (counts) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(done - c.sent).count();
      stats_.latencyNs.push_back(static_cast<uint64_t>(ns));
      (a == Action::kDunno ? stats_.dunno : a == Action::kReject ? stats_.reject : stats_.other)++;
      stats_.lastDone = std::max(stats_.lastDone, done);
    }
    c.busy = false;
    c.in.clear();
    next(i, done);
  }

  Shared& sh_;
  uint64_t rng_;
  int ep_ = -1;
  std::vector<Conn> conns_;
  Stats stats_;
  std::string records_;  // --record lines of this worker's answers
};

// Sends every hot domain and address once, one request after the other, so that the measured
// requests find them cached.
bool prefill(const Options& o) {
  int fd = korvo::bench::Connect(*o.addr);
  if (fd < 0) {
    std::fprintf(stderr, "policy_load: connect %s: %s\n", o.addr->Text().c_str(), std::strerror(errno));
    return false;
  }
  timeval tv{static_cast<time_t>(o.timeout), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = true;
  for (int i = 0; i < kHot && ok; ++i) {
    std::string req = postfixRequest(hotDomain(i), hotIP(i), static_cast<uint64_t>(i));
    ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    std::string in;
    char buf[4096];
    while (ok && !in.ends_with("\n\n")) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) ok = false;
      else in.append(buf, static_cast<size_t>(r));
    }
    if (ok && classify(in) == Action::kMalformed) ok = false;
    if (!ok) std::fprintf(stderr, "policy_load: warm-up request %d got no proper answer\n", i);
  }
  ::close(fd);
  return ok;
}

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  Shared sh;
  sh.opt = parseArgs(argc, argv);
  const Options& o = sh.opt;
  if (!o.cold && !prefill(o)) return 1;
  if (o.shuffle != 0) {
    // Fisher-Yates from the seed alone: every process given the same K sends the same order.
    sh.order.resize(static_cast<size_t>(o.requests));
    for (size_t i = 0; i < sh.order.size(); ++i) sh.order[i] = static_cast<uint32_t>(i);
    uint64_t s = o.shuffle;
    for (size_t i = sh.order.size(); i > 1; --i) std::swap(sh.order[i - 1], sh.order[splitmix(s) % i]);
  }

  std::vector<std::vector<int>> fds(static_cast<size_t>(o.threads));
  for (int i = 0; i < o.connections; ++i) {
    int fd = korvo::bench::Connect(*o.addr);
    if (fd < 0) {
      std::fprintf(stderr, "policy_load: connect %s: %s\n", o.addr->Text().c_str(), std::strerror(errno));
      return 1;
    }
    fds[static_cast<size_t>(i % o.threads)].push_back(fd);
  }
  Clock::time_point begin = Clock::now();
  sh.measureFrom = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  sh.measureTo = o.requests > 0 ? Clock::time_point::max()
                                : sh.measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));

  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < o.threads; ++t) workers.push_back(std::make_unique<Worker>(sh, t, fds[static_cast<size_t>(t)]));
  double cpu0 = cpuSeconds();
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w->Run(); });
  for (auto& t : threads) t.join();
  double cpu = cpuSeconds() - cpu0;

  Stats all;
  for (auto& w : workers) {
    Stats& s = w->stats();
    all.latencyNs.insert(all.latencyNs.end(), s.latencyNs.begin(), s.latencyNs.end());
    all.errors += s.errors;
    all.dunno += s.dunno;
    all.reject += s.reject;
    all.other += s.other;
    all.lastDone = std::max(all.lastDone, s.lastDone);
  }
  if (!o.record.empty()) {
    std::ofstream rec(o.record, std::ios::app);
    for (auto& w : workers) rec << w->records();
    if (!rec) {
      std::fprintf(stderr, "policy_load: cannot write %s\n", o.record.c_str());
      return 1;
    }
  }
  std::sort(all.latencyNs.begin(), all.latencyNs.end());
  const size_t n = all.latencyNs.size();
  auto pct = [&](double q) {
    if (n == 0) return 0.0;
    size_t idx = static_cast<size_t>(std::ceil(q * static_cast<double>(n)));
    return static_cast<double>(all.latencyNs[std::clamp<size_t>(idx, 1, n) - 1]) / 1e3;
  };
  double seconds = o.requests > 0 ? std::chrono::duration<double>(std::max(all.lastDone, sh.measureFrom) - sh.measureFrom).count()
                                  : o.duration;
  std::printf("requests=%zu seconds=%.3f rps=%.1f p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f errors=%" PRIu64
              " dunno=%" PRIu64 " reject=%" PRIu64 " other=%" PRIu64 " load_cpu_s=%.2f\n",
              n, seconds, seconds > 0 ? static_cast<double>(n) / seconds : 0.0, pct(0.5), pct(0.99), pct(0.999),
              n > 0 ? static_cast<double>(all.latencyNs.back()) / 1e3 : 0.0, all.errors, all.dunno, all.reject, all.other, cpu);
  return 0;
}
