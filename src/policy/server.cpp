#include "policy/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "net/address.h"
#include "frontend/after_check.h"

namespace korvo::policy {

namespace {

using namespace std::chrono_literals;

// How often the "all slots are busy" warning may be repeated.
constexpr auto kBusyLogInterval = 1min;

Error errnoError(std::string_view step, int err) { return Errorf("{}: {}", step, ErrnoText(err)); }

struct listener {
  int fd = -1;
  std::string bound;  // the address it is bound to
  std::string path;   // Unix socket file, if any
  dev_t dev = 0;
  ino_t ino = 0;
};

Result<listener> listenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty()) return Fail("missing socket path");
  if (path.size() >= sizeof(sa.sun_path)) return Fail(errnoError("bind", ENAMETOOLONG));
  std::memcpy(sa.sun_path, path.data(), path.size());

  // A socket left behind by an earlier run would make bind fail. Only a socket is removed: a
  // regular file or a directory at the path is somebody else's, and bind then fails on it.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(errnoError("socket", errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(errnoError("bind", e));
  }
  listener l{.fd = fd, .bound = path, .path = path};
  if (::lstat(path.c_str(), &st) == 0) {
    l.dev = st.st_dev;
    l.ino = st.st_ino;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(errnoError("listen", e));
  }
  return l;
}

std::string formatSockaddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
  return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
}

Result<listener> listenTCP(const std::string& addr) {
  auto hp = net::SplitListenHostPort(addr);
  if (!hp) return Fail(hp.error());
  auto& [host, port] = *hp;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    std::string cause = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    return Fail(Errorf("lookup {}: {}", host.empty() ? port : host, cause));
  }
  std::vector<const addrinfo*> order;
  // Every address: one IPv6 socket that also takes IPv4 when the system has IPv6, else IPv4.
  for (const addrinfo* ai = res; ai; ai = ai->ai_next)
    if (!host.empty() || ai->ai_family == AF_INET6) order.push_back(ai);
  for (const addrinfo* ai = res; ai; ai = ai->ai_next)
    if (host.empty() && ai->ai_family != AF_INET6) order.push_back(ai);

  Error last("no address to listen on");
  for (const addrinfo* ai : order) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = errnoError("socket", errno);
      continue;
    }
    int one = 1, zero = 0;
    // A restarted agent must be able to listen again while old connections linger in TIME_WAIT.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (ai->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = errnoError("bind", errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = errnoError("listen", errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    ::freeaddrinfo(res);
    return listener{.fd = fd, .bound = formatSockaddr(ss), .path = {}, .dev = 0, .ino = 0};
  }
  ::freeaddrinfo(res);
  return Fail(last);
}

void wake(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof(one));
}

const std::vector<std::string> kNoURLs;

}  // namespace

std::pair<std::string, std::string> parseListenAddr(std::string_view listen) { return net::ParseListenAddr(listen); }

Server::Server(std::string listen, std::string rejectMessage, const checker::Checker& checker,
               reporter::Reporter* reporter, Options opts)
    : listen_(std::move(listen)),
      rejectMessage_(std::move(rejectMessage)),
      checker_(checker),
      reporter_(reporter),
      metrics_(opts.Metrics ? *opts.Metrics : metrics::Agent()),
      writeLimit_(opts.WriteLimit) {}

Server::~Server() {
  Shutdown();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::unique_ptr<Server> New(std::string listen, std::string rejectMessage, const checker::Checker& checker,
                            reporter::Reporter* reporter, Options opts) {
  return std::make_unique<Server>(std::move(listen), std::move(rejectMessage), checker, reporter, opts);
}

Status Server::ListenAndServe() {
  {
    std::lock_guard lock(mu_);
    if (served_) return Fail("policy: the server is already serving");
    served_ = true;
    if (stopping_) return {};
  }
  // Plain names rather than a structured binding: the lambda below captures them.
  const std::pair<std::string, std::string> split = parseListenAddr(listen_);
  const std::string& network = split.first;
  const std::string& address = split.second;
  auto listenError = [&](const Error& cause) { return Fail(Wrap(fmt::format("listen {} {}", network, address), cause)); };

  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return listenError(errnoError("eventfd", errno));
  Result<listener> l = network == "unix" ? listenUnix(address) : listenTCP(address);
  if (!l) {
    ::close(wakeFd);
    return listenError(l.error());
  }
  if (network == "unix" && ::chmod(address.c_str(), 0666) != 0) {
    Logf("policy: warning: chmod socket: {}", ErrnoText(errno));
  }
  Logf("policy: listening on {} {}", network, address);
  {
    std::lock_guard lock(mu_);
    wakeFd_ = wakeFd;
    unixPath_ = l->path;
    unixDev_ = l->dev;
    unixIno_ = l->ino;
    if (stopping_) {
      // Shutdown ran while the socket was being opened: it found nothing to close, so close it
      // here rather than serve on after the stop.
      closeListener(l->fd);
      return {};
    }
    ln_ = l->fd;
    boundAddr_ = l->bound;
    accepting_ = true;
  }
  // An accept failure is returned as it came: the agent's stop line shows the system's text alone.
  return acceptLoop(l->fd);
}

Status Server::acceptLoop(int ln) {
  // The listener is non-blocking: accept is only tried once poll saw a connection, and poll also
  // watches the wake-up descriptor, through which Shutdown stops the loop and ended handlers ask
  // for their threads to be joined.
  for (;;) {
    reapFinished();
    pollfd fds[2] = {{.fd = ln, .events = POLLIN, .revents = 0}, {.fd = wakeFd_, .events = POLLIN, .revents = 0}};
    int r = ::poll(fds, 2, -1);
    int pollErr = errno;
    {
      std::lock_guard lock(mu_);
      if (stopping_ || ln_ < 0) {
        accepting_ = false;
        cv_.notify_all();
        return {};
      }
    }
    if (r < 0) {
      if (pollErr == EINTR || pollErr == EAGAIN) continue;
      std::lock_guard lock(mu_);
      accepting_ = false;
      cv_.notify_all();
      return Fail(Error(ErrnoText(pollErr)));
    }
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      [[maybe_unused]] ssize_t got = ::read(wakeFd_, &n, sizeof(n));
    }
    if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;

    int fd = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      // Nothing to take after all, a peer that left before it was accepted, or a signal: none of
      // these is a failure of the listener.
      if (e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EINTR) continue;
      std::lock_guard lock(mu_);
      accepting_ = false;
      cv_.notify_all();
      if (ln_ < 0) return {};
      return Fail(Error(ErrnoText(e)));
    }

    std::unique_lock lock(mu_);
    ++running_;  // counted before the slot, so that Shutdown also waits for this connection
    if (!waitForSlot(lock)) {
      ::close(fd);
      --running_;
      accepting_ = false;
      cv_.notify_all();
      return {};
    }
    ++active_;
    conn& c = conns_.emplace_back();
    c.fd = fd;
    c.slot = true;
    try {
      c.thread = std::thread(&Server::handle, this, &c);
    } catch (const std::system_error& e) {
      ::close(fd);
      conns_.pop_back();
      --active_;
      --running_;
      cv_.notify_all();
      Logf("policy: cannot start a connection handler: {}", e.what());
    }
  }
}

bool Server::waitForSlot(std::unique_lock<std::mutex>& lock) {
  if (active_ >= kMaxConnections && !stopping_) {
    auto now = std::chrono::steady_clock::now();
    if (!busyLogged_ || now - lastBusyLog_ >= kBusyLogInterval) {
      busyLogged_ = true;
      lastBusyLog_ = now;
      Logf("policy: all {} connection slots are busy; new connections wait", kMaxConnections);
    }
    cv_.wait(lock, [&] { return active_ < kMaxConnections || stopping_; });
  }
  return !stopping_;
}

void Server::ServeConnection(int fd) {
  conn* c;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++running_;
    c = &conns_.emplace_back();
    c->fd = fd;
  }
  handle(c);
}

void Server::handle(conn* c) {
  const int fd = c->fd;
  LineReader reader([this, fd](char* buf, size_t n) -> ssize_t {
    // Once Shutdown has begun no further request is read, even from a peer that keeps sending.
    if (stopping_.load(std::memory_order_acquire)) return 0;
    for (;;) {
      ssize_t r = ::recv(fd, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  });
  serveRequests(reader, [&](const request& req) { return respond(c, req); });

  std::lock_guard lock(mu_);
  // Closed under the lock, so that Shutdown never shuts down a descriptor number that has been
  // reused meanwhile.
  ::close(fd);
  c->fd = -1;
  if (c->slot) --active_;
  --running_;
  c->finished = true;  // the last touch of c: it may be joined and freed from now on
  cv_.notify_all();
  wake(wakeFd_);
}

bool Server::respond(conn* c, const request& req) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    c->busy = true;
  }
  checker::Decision verdict = checker_.CheckBlocking(extractDomain(req.sender), req.clientAddress, kNoURLs);
  frontend::AfterCheck("policy", verdict, reporter_, metrics_, [&req] { return evidenceFor(req); });
  bool written = writeAnswer(c, answerFor(verdict, rejectMessage_));

  std::lock_guard lock(mu_);
  c->busy = false;
  return written && !stopping_;
}

bool Server::writeAnswer(conn* c, std::string_view data) {
  // A peer that sends requests and never reads their answers fills the socket's buffers; a
  // blocking send would then hold this handler, its slot and Shutdown for as long as the peer
  // likes. So the answer goes out as far as the buffers take it, and the rest must be taken
  // within the write limit, and not at all once Shutdown has begun.
  const auto until = std::chrono::steady_clock::now() + writeLimit_;
  bool ok = true, waiting = false;
  while (!data.empty()) {
    ssize_t n = ::send(c->fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      ok = false;  // the peer is gone
      break;
    }
    if (!waiting) {
      std::lock_guard lock(mu_);
      // From here on Shutdown shuts the connection down, which ends the wait below; if it has
      // begun already, it has passed this connection by.
      c->writing = waiting = true;
      if (stopping_) {
        ok = false;
        break;
      }
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      ok = false;
      break;
    }
    pollfd p{.fd = c->fd, .events = POLLOUT, .revents = 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  if (waiting) {
    std::lock_guard lock(mu_);
    c->writing = false;
  }
  return ok;
}

void Server::reapFinished() {
  std::list<conn> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (it->finished) done.splice(done.end(), conns_, it);
      it = next;
    }
  }
  for (conn& c : done)
    if (c.thread.joinable()) c.thread.join();
}

void Server::closeListener(int ln) {
  ::close(ln);
  if (unixPath_.empty()) return;
  // Remove the socket file, unless something else has taken the path since (a newer agent's socket).
  struct stat st{};
  if (::lstat(unixPath_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == unixDev_ && st.st_ino == unixIno_)
    ::unlink(unixPath_.c_str());
  unixPath_.clear();
}

void Server::Shutdown() {
  int ln;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    ln = ln_;
    ln_ = -1;
    boundAddr_.clear();
    cv_.notify_all();  // a connection waiting for a slot is closed by the accept loop
    wake(wakeFd_);
    cv_.wait(lock, [&] { return !accepting_; });
    if (ln >= 0) closeListener(ln);
    // Idle connections, those with a request partly read and those whose peer is slow to take
    // an answer are closed now; a connection whose request is being checked sends its answer
    // first and ends on its own.
    for (conn& c : conns_)
      if (!c.finished && (!c.busy || c.writing) && c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    cv_.wait(lock, [&] { return running_ == 0; });
  }
  reapFinished();
}

std::string Server::Addr() const {
  std::lock_guard lock(mu_);
  return ln_ >= 0 ? boundAddr_ : std::string();
}

}  // namespace korvo::policy
