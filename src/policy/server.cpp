#include "policy/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <future>
#include <vector>

#include "net/asio.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include "base/log.h"
#include "frontend/after_check.h"
#include "net/address.h"

namespace korvo::policy {

namespace {

using namespace std::chrono_literals;

// How often the "all slots are busy" and the accept failure warnings may be repeated.
constexpr auto kBusyLogInterval = 1min;
constexpr auto kAcceptLogInterval = 1min;
// How long accepting pauses after running out of descriptors or memory: long enough not to spin
// on a failing accept, short enough that a waiting smtpd is served well within its time-out.
constexpr auto kAcceptPause = 100ms;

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

const std::vector<std::string> kNoURLs;

using error_code = boost::system::error_code;
using descriptor = net::asio::posix::stream_descriptor;
constexpr auto kWaitRead = descriptor::wait_read;
constexpr auto kWaitWrite = descriptor::wait_write;

// Awaits without throwing: a wait that is cut short says so in ec.
auto noThrow(error_code& ec) { return net::asio::redirect_error(net::use_awaitable, ec); }

}  // namespace

// The listener as the accept loop waits on it, and the loop's pause after running out of
// descriptors. Used on the accept loop's strand only; it never closes the descriptor
// (closeListener does).
struct Server::listenerIO {
  listenerIO(const net::asio::any_io_executor& strand, int fd) : sd(strand, fd), pause(strand) {}
  descriptor sd;
  net::asio::steady_timer pause;
};

// A connection's waits, used on its context's one thread only: readiness of the socket, and the
// write limit.
struct Server::connIO : std::enable_shared_from_this<connIO> {
  connIO(const net::asio::any_io_executor& ex, int fd) : sd(ex, fd), timer(ex) {}

  // Returns once the socket takes more, or at until, or when Shutdown has shut it down.
  net::awaitable<void> waitWritable(std::chrono::steady_clock::time_point until) {
    const uint64_t wait = ++waits;
    waiting = wait;
    timer.expires_at(until);
    // The timer's handler may run after this wait has ended for another reason (both were queued
    // at once); it then finds another number, or none, in waiting and leaves later waits alone.
    timer.async_wait([self = shared_from_this(), wait](const error_code& ec) {
      if (ec || self->waiting != wait) return;
      error_code ignored;
      self->sd.cancel(ignored);
    });
    error_code ec;
    co_await sd.async_wait(kWaitWrite, noThrow(ec));
    waiting = 0;
    timer.cancel();
  }

  descriptor sd;
  net::asio::steady_timer timer;
  uint64_t waits = 0;    // write waits begun
  uint64_t waiting = 0;  // the write wait in progress, 0 when none
};

std::pair<std::string, std::string> parseListenAddr(std::string_view listen) { return net::ParseListenAddr(listen); }

Server::Server(net::Loop& loop, std::string listen, std::string rejectMessage,
               const checker::Checker& checker, reporter::Reporter* reporter, Options opts)
    : loop_(loop),
      listen_(std::move(listen)),
      rejectMessage_(std::move(rejectMessage)),
      checker_(checker),
      reporter_(reporter),
      metrics_(opts.Metrics ? *opts.Metrics : metrics::Agent()),
      writeLimit_(opts.WriteLimit),
      maxConnections_(opts.MaxConnections) {}

Server::~Server() { Shutdown(); }

std::unique_ptr<Server> New(net::Loop& loop, std::string listen, std::string rejectMessage,
                            const checker::Checker& checker, reporter::Reporter* reporter, Options opts) {
  return std::make_unique<Server>(loop, std::move(listen), std::move(rejectMessage), checker, reporter, opts);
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

  Result<listener> l = network == "unix" ? listenUnix(address) : listenTCP(address);
  if (!l) return listenError(l.error());
  if (network == "unix" && ::chmod(address.c_str(), 0666) != 0) {
    Logf("policy: warning: chmod socket: {}", ErrnoText(errno));
  }
  Logf("policy: listening on {} {}", network, address);

  std::unique_lock lock(mu_);
  unixPath_ = l->path;
  unixDev_ = l->dev;
  unixIno_ = l->ino;
  if (stopping_) {
    // Shutdown ran while the socket was being opened: it found nothing to close, so close it
    // here rather than serve on after the stop.
    closeListener(l->fd);
    return {};
  }
  try {
    auto strand = net::asio::make_strand(loop_.Executor());
    lnIO_ = std::make_shared<listenerIO>(strand, l->fd);
    net::asio::co_spawn(strand, acceptLoop(lnIO_), net::asio::detached);
  } catch (const std::exception& e) {
    // Only when memory or the loop's own descriptors run out.
    if (lnIO_ && lnIO_->sd.is_open()) lnIO_->sd.release();
    lnIO_.reset();
    closeListener(l->fd);
    return listenError(Error(e.what()));
  }
  ln_ = l->fd;
  boundAddr_ = l->bound;
  accepting_ = true;
  // This thread only waits; an accept failure is returned as it came (the agent's stop line shows
  // the system's text alone).
  cv_.wait(lock, [&] { return !accepting_; });
  return *acceptEnded_;
}

net::awaitable<void> Server::acceptLoop(std::shared_ptr<listenerIO> ln) {
  Status ended;
  try {
    const int fd = ln->sd.native_handle();
    // The listener is non-blocking: accept takes what is queued, and once nothing is, the loop
    // waits for the next connection. Shutdown cuts the wait short (on this strand, so it cannot
    // fall between the check of stopping_ and the start of the wait).
    while (!stopping_.load(std::memory_order_acquire)) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) {
          error_code ec;
          co_await ln->sd.async_wait(kWaitRead, noThrow(ec));
          continue;
        }
        // A peer that left before it was accepted, or a signal: neither is a failure of the listener.
        if (e == ECONNABORTED || e == EINTR) continue;
        // Out of descriptors or memory, which anyone who can open connections to this process
        // can bring about: ending the service for it would let mail through unchecked. The
        // connections already open are served on, and accepting resumes shortly.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          noteAcceptFailure(e);
          ln->pause.expires_after(kAcceptPause);
          error_code ec;
          co_await ln->pause.async_wait(noThrow(ec));  // Shutdown cuts it short, as the wait above
          continue;
        }
        if (!stopping_) ended = Fail(Error(ErrnoText(e)));
        break;
      }
      if (!co_await waitForSlot()) {
        ::close(c);
        break;
      }
      startConnection(c, /*slot=*/true, nullptr);
    }
  } catch (const std::exception& e) {
    ended = Fail(Errorf("policy: accept loop: {}", e.what()));
  }
  if (ln->sd.is_open()) ln->sd.release();  // the descriptor stays open for Shutdown to close
  std::lock_guard lock(mu_);
  accepting_ = false;
  acceptEnded_ = std::move(ended);
  cv_.notify_all();
}

net::awaitable<bool> Server::waitForSlot() {
  bool waited = false;
  for (;;) {
    std::shared_ptr<net::OneShot<bool>> freed;
    {
      std::lock_guard lock(mu_);
      if (stopping_) co_return false;
      if (active_ < maxConnections_) {
        setActiveLocked(active_ + 1);
        co_return true;
      }
      if (!waited) {
        waited = true;
        metrics_.policyConnectionsWaitedTotal.Inc();
      }
      auto now = std::chrono::steady_clock::now();
      if (!busyLogged_ || now - lastBusyLog_ >= kBusyLogInterval) {
        busyLogged_ = true;
        lastBusyLog_ = now;
        Logf("policy: all {} connection slots are busy; new connections wait", maxConnections_);
      }
      // The accepted connection waits here, unread, and so does the accept loop: further clients
      // wait in the listen backlog.
      freed = slotFreed_ = std::make_shared<net::OneShot<bool>>();
    }
    if (!co_await freed->Wait()) co_return false;
  }
}

void Server::noteAcceptFailure(int err) {
  auto now = std::chrono::steady_clock::now();
  if (acceptLogged_ && now - lastAcceptLog_ < kAcceptLogInterval) return;
  acceptLogged_ = true;
  lastAcceptLog_ = now;
  Logf("policy: accept: {}; retrying", ErrnoText(err));
}

void Server::setActiveLocked(size_t n) {
  active_ = n;
  metrics_.policyConnectionsActive.Set(static_cast<double>(n));
}

bool Server::startConnection(int fd, bool slot, std::function<void()> ended) {
  connRef c;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      if (slot) setActiveLocked(active_ - 1);
      return false;
    }
    c = conns_.emplace(conns_.end());
    c->fd = fd;
    c->slot = slot;
    ++running_;
  }
  std::shared_ptr<connIO> io;
  try {
    // The next of the loop's contexts, each run by one thread: the connection's coroutine and its
    // write timer never run at once.
    auto ex = loop_.Next();
    io = std::make_shared<connIO>(ex, fd);
    net::asio::co_spawn(ex, handle(c, io), [ended = std::move(ended)](std::exception_ptr) {
      if (ended) ended();
    });
    return true;
  } catch (const std::exception& e) {
    Logf("policy: cannot start a connection handler: {}", e.what());
  }
  std::lock_guard lock(mu_);
  if (io && io->sd.is_open()) io->sd.release();
  ::close(fd);
  forgetLocked(c);
  return false;
}

net::awaitable<void> Server::handle(connRef c, std::shared_ptr<connIO> io) {
  try {
    co_await serve(c, io);
  } catch (const std::exception& e) {
    // Only when memory runs out: the connection ends, the service goes on.
    Logf("policy: connection handler: {}", e.what());
  }
  endConnection(c, *io);
}

net::awaitable<void> Server::serve(connRef c, std::shared_ptr<connIO> io) {
  // Every read is the loop's own: it tries the socket at once and, once a read has emptied it,
  // waits for the next edge without asking the kernel again, so a request costs one read.
  LineReader reader;
  request req;
  for (;;) {
    LineReader::Status st = nextRequest(reader, req);
    if (st == LineReader::Status::kWait) {
      error_code ec;
      size_t n = co_await io->sd.async_read_some(net::asio::buffer(reader.Space(), reader.SpaceBytes()), noThrow(ec));
      // Once Shutdown has begun no further request is read, even from a peer that keeps sending;
      // Shutdown's shutdown of the socket ends a read that waits.
      if (stopping_.load(std::memory_order_acquire)) co_return;
      if (ec == net::asio::error::operation_aborted) continue;
      if (ec && ec != net::asio::error::eof) co_return;
      reader.Filled(ec ? 0 : n);
      continue;
    }
    if (st != LineReader::Status::kLine) co_return;  // the end, a read error or a line too long
    if (!co_await respond(c, io, req)) co_return;
    req = request{};
  }
}

net::awaitable<bool> Server::respond(connRef c, std::shared_ptr<connIO> io, const request& req) {
  // No lock on this path, which every request takes: see conn::state.
  c->state.store(phase::checking);
  if (stopping_.load()) {
    c->state.store(phase::reading);
    co_return false;
  }
  checker::Decision verdict =
      co_await checker_.Check(std::string(extractDomain(req.sender)), req.clientAddress, kNoURLs);
  frontend::AfterCheck("policy", verdict, reporter_, metrics_, [&req] { return evidenceFor(req); });
  const std::string answer = answerFor(verdict, rejectMessage_);
  bool written = co_await writeAnswer(c, io, answer);
  c->state.store(phase::reading);
  co_return written && !stopping_.load();
}

net::awaitable<bool> Server::writeAnswer(connRef c, std::shared_ptr<connIO> io, std::string_view data) {
  // A peer that sends requests and never reads their answers fills the socket's buffers; waiting
  // for it without a bound would hold this connection, its slot and Shutdown for as long as the
  // peer likes. So the answer goes out as far as the buffers take it, and the rest must be taken
  // within the write limit, and not at all once Shutdown has begun.
  const auto until = std::chrono::steady_clock::now() + writeLimit_;
  const int fd = c->fd;
  bool waiting = false;
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return false;  // the peer is gone
    if (!waiting) {
      std::lock_guard lock(mu_);
      // From here on Shutdown shuts the connection down, which ends the wait below; if it has
      // begun already, it has passed this connection by.
      c->state.store(phase::writing);
      waiting = true;
      if (stopping_) co_return false;
    }
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await io->waitWritable(until);
  }
  co_return true;
}

void Server::endConnection(connRef c, connIO& io) {
  std::lock_guard lock(mu_);
  // Closed under the lock, so that Shutdown never shuts down a descriptor number that has been
  // reused meanwhile.
  error_code ignored;
  io.sd.close(ignored);
  forgetLocked(c);
}

void Server::forgetLocked(connRef c) {
  if (c->slot) {
    setActiveLocked(active_ - 1);
    if (slotFreed_) {
      slotFreed_->Set(true);
      slotFreed_.reset();
    }
  }
  --running_;
  conns_.erase(c);
  cv_.notify_all();
}

void Server::ServeConnection(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::promise<void> ended;
  auto done = ended.get_future();
  if (startConnection(fd, /*slot=*/false, [&ended] { ended.set_value(); })) done.wait();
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
  std::unique_lock lock(mu_);
  stopping_ = true;
  const int ln = std::exchange(ln_, -1);
  boundAddr_.clear();
  // The accept loop, whether it waits for a connection, for a slot or after running out of
  // descriptors, ends; a connection it holds for a slot is closed unread.
  if (slotFreed_) {
    slotFreed_->Set(false);
    slotFreed_.reset();
  }
  if (lnIO_) {
    net::asio::post(lnIO_->sd.get_executor(), [io = lnIO_] {
      error_code ignored;
      io->sd.cancel(ignored);
      io->pause.cancel();
    });
  }
  cv_.wait(lock, [&] { return !accepting_; });
  lnIO_.reset();
  if (ln >= 0) closeListener(ln);
  // Idle connections, those with a request partly read and those whose peer is slow to take an
  // answer are closed now; a connection whose request is being checked sends its answer first
  // and ends on its own.
  for (conn& c : conns_)
    if (c.state.load() != phase::checking && c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  cv_.wait(lock, [&] { return running_ == 0; });
}

std::string Server::Addr() const {
  std::lock_guard lock(mu_);
  return ln_ >= 0 ? boundAddr_ : std::string();
}

}  // namespace korvo::policy
