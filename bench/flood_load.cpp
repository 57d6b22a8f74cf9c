// A flood of requests that all wait at once, for the agent's behaviour while what it asks hangs:
// N connections are opened together and each sends its requests, one after the other: one HTTP
// "GET /check" of a sender domain not used before, or (--policy) R policy requests with a new
// sender domain and client address each. Every answer's latency is recorded, for a connection's
// first request from the moment the connection was begun (what its client waits), for later ones
// from their sending. One thread and epoll drive every connection.
//
//   flood_load (--tcp HOST:PORT | --unix PATH) (--http | --policy) [--connections N] [--requests R]
//              [--limit-ms MS] [--timeout SECONDS] [--seed N] [--scrape HOST:PORT] [--scrape-at SECONDS]
//              [--watch PID] [--park-bytes B] [--park-seconds S]
//
// --scrape sends one "GET /metrics" to that HTTP address --scrape-at seconds (default 1) into the
// flood, on a connection of its own, and times its whole answer. --watch samples a process's
// threads, anonymous resident memory and open descriptors every 100 ms from start to end.
// --park-bytes (HTTP) replaces the requests with a wave: each connection sends a request head of B
// bytes that never ends and stays open; once every connection has sent it or been closed by the
// service, all stay parked --park-seconds (default 2) and then close.
//
// The run ends when every request is answered or --timeout (default 20 s) after the start; what is
// unanswered then is counted and left. Prints one line of key=value: requests, answered (complete
// answers), ok (HTTP 200, or a policy action), within (answered within --limit-ms, default 3300),
// unanswered, errors (refused or broken connections, malformed answers), latency min/p50/p99/max in
// milliseconds, the slowest connect, the scrape's time ("none" when unanswered), and the watched
// process's figures (threads_, rss_anon_ and fds_, each _before and _peak). A wave prints connections,
// sent (heads sent whole), closed (by the service), open_at_end, unsent, send_s, and the watched
// figures.
#include <dirent.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "load_args.h"
#include "policy_request.h"
#include "policy_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvo::bench::PolicyAddress;

constexpr size_t kMaxAnswer = 4 << 20;  // more than this is not an answer the agent gives

struct Options {
  std::optional<PolicyAddress> addr;
  bool http = false, policy = false;
  int connections = 10000;
  int requests = 1;
  double limitMs = 3300;
  double timeout = 20;
  uint64_t seed = 0;
  std::optional<PolicyAddress> scrape;
  double scrapeAt = 1;
  int watch = 0;
  size_t parkBytes = 0;
  double parkSeconds = 2;
};

constexpr korvo::bench::Usage usage{
    "flood_load",
    "usage: flood_load (--tcp HOST:PORT | --unix PATH) (--http | --policy) [--connections N]\n"
    "                  [--requests R] [--limit-ms MS] [--timeout SECONDS] [--seed N] [--scrape HOST:PORT]\n"
    "                  [--scrape-at SECONDS] [--watch PID] [--park-bytes B] [--park-seconds S]\n"};

Options parseArgs(int argc, char** argv) {
  Options o;
  bool seedGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view f = argv[i];
    if (f == "--http" || f == "--policy") {
      (f == "--http" ? o.http : o.policy) = true;
      continue;
    }
    if (i + 1 >= argc) usage("missing value");
    const char* v = argv[++i];
    if (f == "--unix" || f == "--tcp") {
      o.addr = usage.Address(f, v);
    } else if (f == "--connections") {
      o.connections = static_cast<int>(std::min<uint64_t>(usage.Count(v), 1000000));
    } else if (f == "--requests") {
      o.requests = static_cast<int>(std::min<uint64_t>(usage.Count(v), 1000000));
    } else if (f == "--limit-ms") {
      o.limitMs = usage.Number(v);
    } else if (f == "--timeout") {
      o.timeout = usage.Number(v);
    } else if (f == "--seed") {
      o.seed = usage.Count(v);
      seedGiven = true;
    } else if (f == "--scrape") {
      o.scrape = korvo::bench::TCPAddress(v);
      if (!o.scrape) usage("bad scrape HOST:PORT");
    } else if (f == "--scrape-at") {
      o.scrapeAt = usage.Number(v);
    } else if (f == "--watch") {
      o.watch = static_cast<int>(std::min<uint64_t>(usage.Count(v), 1u << 30));
    } else if (f == "--park-bytes") {
      o.parkBytes = static_cast<size_t>(std::min<uint64_t>(usage.Count(v), 64u << 20));
    } else if (f == "--park-seconds") {
      o.parkSeconds = usage.Number(v);
    } else {
      usage("unknown option");
    }
  }
  if (!o.addr) usage("--unix or --tcp is needed");
  if (o.http == o.policy) usage("one of --http and --policy is needed");
  if (o.connections < 1 || o.requests < 1) usage("--connections and --requests must be at least 1");
  if (o.timeout <= 0) usage("--timeout must be positive");
  if (o.parkBytes > 0 && !o.http) usage("--park-bytes is for --http");
  if (!seedGiven)
    o.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
             (static_cast<uint64_t>(::getpid()) << 32);
  return o;
}

// A process's threads, anonymous resident memory and open descriptors, sampled on a thread of its
// own; the first sample is taken before the flood starts.
class Watcher {
 public:
  explicit Watcher(int pid) : pid_(pid) {
    if (pid_ == 0) return;
    sample(before_);
    peak_ = before_;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Sample s;
        if (!sample(s)) break;
        peak_.threads = std::max(peak_.threads, s.threads);
        peak_.rssAnonKiB = std::max(peak_.rssAnonKiB, s.rssAnonKiB);
        peak_.fds = std::max(peak_.fds, s.fds);
      }
    });
  }
  ~Watcher() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  std::string Text() {
    Stop();
    if (pid_ == 0) return "";
    return " threads_before=" + std::to_string(before_.threads) + " threads_peak=" + std::to_string(peak_.threads) +
           " rss_anon_before_kib=" + std::to_string(before_.rssAnonKiB) + " rss_anon_peak_kib=" +
           std::to_string(peak_.rssAnonKiB) + " fds_before=" + std::to_string(before_.fds) +
           " fds_peak=" + std::to_string(peak_.fds);
  }

 private:
  struct Sample {
    long threads = 0, rssAnonKiB = 0, fds = 0;
  };

  bool sample(Sample& s) const {
    std::string dir = "/proc/" + std::to_string(pid_);
    std::ifstream status(dir + "/status");
    if (!status) return false;
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("Threads:")) s.threads = std::atol(line.c_str() + 8);
      else if (line.starts_with("RssAnon:")) s.rssAnonKiB = std::atol(line.c_str() + 8);
    }
    if (DIR* d = ::opendir((dir + "/fd").c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++s.fds;
      ::closedir(d);
    }
    return true;
  }

  int pid_;
  Sample before_, peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Conn {
  const PolicyAddress* addr = nullptr;
  int fd = -1;
  bool connecting = false;
  bool busy = false;  // a request is out and its answer not complete
  int left = 0;       // requests still to send, this one included
  std::string out;    // the request (a wave's connections share one head instead)
  size_t outOff = 0;
  std::string in;
  Clock::time_point started{}, connected{};
};

class Flood {
 public:
  explicit Flood(const Options& o) : o_(o) { ep_ = ::epoll_create1(EPOLL_CLOEXEC); }
  ~Flood() {
    for (Conn& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
    ::close(ep_);
  }

  // The flood: returns the result line's fields.
  std::string RunRequests() {
    const size_t n = static_cast<size_t>(o_.connections);
    conns_.resize(n + (o_.scrape ? 1 : 0));
    begin_ = Clock::now();
    const auto end = begin_ + seconds(o_.timeout);
    for (size_t i = 0; i < n; ++i) {
      conns_[i].addr = &*o_.addr;
      conns_[i].left = o_.requests;
      open(i, Clock::now());
    }
    const size_t scrape = n;
    bool scrapeSent = !o_.scrape;
    Clock::time_point scrapeAt = begin_ + seconds(o_.scrapeAt);
    while (Clock::now() < end) {
      if (!scrapeSent && Clock::now() >= scrapeAt) {
        conns_[scrape].addr = &*o_.scrape;
        conns_[scrape].left = 1;
        conns_[scrape].out = "GET /metrics HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n";
        open(scrape, Clock::now());
        scrapeSent = true;
      }
      if (scrapeSent && pending_ == 0 && !(o_.scrape && conns_[scrape].busy)) break;
      poll(scrapeSent ? 100 : 10);
    }
    const size_t total = n * static_cast<size_t>(o_.requests);
    const size_t unanswered = total - std::min(total, latencyNs_.size() + errors_);

    std::sort(latencyNs_.begin(), latencyNs_.end());
    auto ms = [](uint64_t ns) { return static_cast<double>(ns) / 1e6; };
    auto pct = [&](double q) {
      if (latencyNs_.empty()) return 0.0;
      size_t idx = static_cast<size_t>(std::ceil(q * static_cast<double>(latencyNs_.size())));
      return ms(latencyNs_[std::clamp<size_t>(idx, 1, latencyNs_.size()) - 1]);
    };
    const auto limitNs = static_cast<uint64_t>(o_.limitMs * 1e6);
    auto within = std::upper_bound(latencyNs_.begin(), latencyNs_.end(), limitNs) - latencyNs_.begin();
    char line[512];
    std::snprintf(line, sizeof line,
                  "requests=%zu answered=%zu ok=%zu within=%td unanswered=%zu errors=%zu min_ms=%.1f p50_ms=%.1f "
                  "p99_ms=%.1f max_ms=%.1f connect_max_ms=%.1f seconds=%.2f",
                  total, latencyNs_.size(), ok_, within, unanswered, errors_, pct(0), pct(0.5), pct(0.99), pct(1),
                  ms(connectMaxNs_), std::chrono::duration<double>(lastDone_ - begin_).count());
    std::string r = line;
    if (o_.scrape)
      r += scrapeNs_ ? " scrape_ms=" + std::to_string(static_cast<long>(ms(*scrapeNs_))) : " scrape_ms=none";
    return r;
  }

  // The wave of parked request heads.
  std::string RunWave() {
    const size_t n = static_cast<size_t>(o_.connections);
    head_ = "GET /check?sender_domain=wave.example HTTP/1.1\r\nHost: agent\r\n";
    for (int k = 0; head_.size() < o_.parkBytes; ++k) {
      std::string h = "X-Fill-" + std::to_string(k) + ": ";
      h.append(std::min<size_t>(1000, o_.parkBytes - std::min(o_.parkBytes, head_.size() + h.size() + 2)), 'a');
      head_ += h + "\r\n";
    }
    conns_.resize(n);
    begin_ = Clock::now();
    const auto end = begin_ + seconds(o_.timeout);
    for (size_t i = 0; i < n; ++i) {
      conns_[i].addr = &*o_.addr;
      conns_[i].left = 1;
      open(i, Clock::now());
    }
    // Until every head is out (or its connection gone), then parked.
    while (Clock::now() < end && pending_ > 0) poll(10);
    double sendSeconds = std::chrono::duration<double>(Clock::now() - begin_).count();
    const auto parkEnd = std::min(end, Clock::now() + seconds(o_.parkSeconds));
    while (Clock::now() < parkEnd) poll(10);
    size_t open = 0;
    for (Conn& c : conns_)
      if (c.fd >= 0) ++open;
    char line[256];
    std::snprintf(line, sizeof line, "connections=%zu sent=%zu closed=%zu open_at_end=%zu unsent=%zu send_s=%.2f", n,
                  waveSent_, waveClosed_, open, pending_, sendSeconds);
    return line;
  }

 private:
  static Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }

  bool wave() const { return o_.parkBytes > 0; }
  bool isScrape(size_t i) const { return o_.scrape && i == static_cast<size_t>(o_.connections); }

  void open(size_t i, Clock::time_point now) {
    Conn& c = conns_[i];
    c.started = now;
    if (!isScrape(i)) ++pending_;
    c.busy = true;
    int fd = ::socket(c.addr->isUnix ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      fail(i, now);
      return;
    }
    int r;
    if (c.addr->isUnix) {
      sockaddr_un sa = korvo::bench::UnixSockaddr(c.addr->path);
      r = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } else {
      r = ::connect(fd, reinterpret_cast<const sockaddr*>(&c.addr->inet), sizeof c.addr->inet);
    }
    if (r != 0 && errno != EINPROGRESS) {
      ::close(fd);
      fail(i, now);
      return;
    }
    c.fd = fd;
    c.connecting = r != 0;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    if (!c.connecting) connected(i, now);
  }

  void connected(size_t i, Clock::time_point now) {
    Conn& c = conns_[i];
    c.connecting = false;
    c.connected = now;
    connectMaxNs_ = std::max(connectMaxNs_, static_cast<uint64_t>((now - c.started).count()));
    if (c.out.empty() && !wave()) c.out = request();
    c.outOff = 0;
  }

  std::string request() {
    uint64_t n = counter_++;
    std::string domain = korvo::bench::coldDomain(o_.seed, n);
    if (o_.http) return "GET /check?sender_domain=" + domain + " HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n";
    std::string client = korvo::bench::ipText((10u << 24) | static_cast<uint32_t>(n & 0xFFFFFF));
    return korvo::bench::postfixRequest(domain, client, n);
  }

  // The connection is refused, broken, or answered badly: an error, and it sends no more.
  void fail(size_t i, Clock::time_point now) {
    Conn& c = conns_[i];
    if (c.fd >= 0) {
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
      c.fd = -1;
    }
    if (wave()) ++waveClosed_;
    else if (!isScrape(i)) errors_ += static_cast<size_t>(std::max(c.left, 1));  // this request and those after it
    c.left = 0;
    if (c.busy && !isScrape(i)) --pending_;
    c.busy = false;
    lastDone_ = std::max(lastDone_, now);
  }

  void poll(int timeoutMs) {
    epoll_event events[512];
    int n = ::epoll_wait(ep_, events, 512, timeoutMs);
    for (int k = 0; k < n; ++k) {
      size_t i = events[k].data.u64;
      Conn& c = conns_[i];
      if (c.fd < 0) continue;
      Clock::time_point now = Clock::now();
      if (c.connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          fail(i, now);
          continue;
        }
        connected(i, now);
      }
      if ((events[k].events & EPOLLOUT) && !writeSome(i, now)) continue;
      if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readSome(i, now);
    }
  }

  // False when the connection failed.
  bool writeSome(size_t i, Clock::time_point now) {
    Conn& c = conns_[i];
    const std::string& out = wave() ? head_ : c.out;
    while (c.outOff < out.size()) {
      ssize_t w = ::send(c.fd, out.data() + c.outOff, out.size() - c.outOff, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (w <= 0) {
        fail(i, now);
        return false;
      }
      c.outOff += static_cast<size_t>(w);
    }
    const bool rest = c.outOff < out.size();
    if (!rest && wave() && c.busy) {
      // Sent whole: parked from here on, and only a close by the service is looked for.
      c.busy = false;
      --pending_;
      ++waveSent_;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | (rest ? EPOLLOUT : 0u);
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    return true;
  }

  void readSome(size_t i, Clock::time_point now) {
    Conn& c = conns_[i];
    char buf[16384];
    bool eof = false;
    for (;;) {
      ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (r <= 0) {
        eof = true;
        break;
      }
      if (!wave()) c.in.append(buf, static_cast<size_t>(r));
    }
    if (wave()) {
      if (eof) fail(i, now);
      return;
    }
    if (!c.busy) {
      fail(i, now);  // bytes nobody asked for, or the service closed an idle connection
      return;
    }
    std::optional<bool> answer = o_.policy && !isScrape(i) ? policyAnswer(c.in) : httpAnswer(c.in, eof);
    if (!answer) {
      if (eof || c.in.size() > kMaxAnswer) fail(i, now);
      return;
    }
    const Clock::time_point from = c.left == o_.requests || isScrape(i) ? c.started : c.connected;
    const auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - from).count());
    c.busy = false;
    lastDone_ = std::max(lastDone_, now);
    if (isScrape(i)) {
      scrapeNs_ = ns;
    } else {
      --pending_;
      latencyNs_.push_back(ns);
      if (*answer) ++ok_;
    }
    c.in.clear();
    if (--c.left > 0 && !eof) {
      // The next request on the same connection, timed from its sending.
      c.connected = now;
      c.out = request();
      c.outOff = 0;
      c.busy = true;
      ++pending_;
      writeSome(i, now);
      return;
    }
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    if (c.left > 0) {
      // The service closed a connection that had requests left: those count as errors.
      errors_ += static_cast<size_t>(c.left);
    }
  }

  // A whole policy answer: true for an action line, false for anything else; none while partial.
  static std::optional<bool> policyAnswer(const std::string& in) {
    size_t end = in.find("\n\n");
    if (end == std::string::npos) return std::nullopt;
    return in.starts_with("action=") && end + 2 == in.size();
  }

  // A whole HTTP answer: true for status 200; none while partial. Without a Content-Length the
  // answer ends with the connection.
  static std::optional<bool> httpAnswer(const std::string& in, bool eof) {
    size_t head = in.find("\r\n\r\n");
    if (head == std::string::npos) return std::nullopt;
    std::string lower = in.substr(0, head + 2);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
      size_t len = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
      if (in.size() < head + 4 + len) return std::nullopt;
    } else if (!eof) {
      return std::nullopt;
    }
    return in.starts_with("HTTP/1.1 200 ") || in.starts_with("HTTP/1.0 200 ");
  }

  const Options& o_;
  int ep_ = -1;
  std::vector<Conn> conns_;
  std::string head_;  // a wave's request head, shared by its connections
  Clock::time_point begin_{}, lastDone_{};
  uint64_t counter_ = 0;
  size_t pending_ = 0;  // requests out and not answered (a wave: heads not yet sent whole)
  size_t ok_ = 0, errors_ = 0, waveSent_ = 0, waveClosed_ = 0;
  uint64_t connectMaxNs_ = 0;
  std::vector<uint64_t> latencyNs_;
  std::optional<uint64_t> scrapeNs_;
};

// Room for every connection: the soft limit up to the hard one, and past it when allowed (root).
bool raiseFileLimit(size_t need) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_max < need) {
    rlimit want{need, need};
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return true;
  }
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur >= need;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  if (!raiseFileLimit(static_cast<size_t>(o.connections) + 64)) {
    std::fprintf(stderr, "flood_load: cannot open %d descriptors (RLIMIT_NOFILE)\n", o.connections + 64);
    return 1;
  }
  Watcher watcher(o.watch);
  Flood flood(o);
  std::string line = o.parkBytes > 0 ? flood.RunWave() : flood.RunRequests();
  std::printf("%s%s\n", line.c_str(), watcher.Text().c_str());
  return 0;
}
