// The policy service's connections: read a request, check it, answer it, in order, until the peer
// leaves or the service stops.
#include "policy/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "net/asio.h"

#include <boost/asio/redirect_error.hpp>

#include "base/log.h"
#include "frontend/after_check.h"
#include "net/address.h"
#include "net/stream_fd.h"

namespace korvo::policy {

namespace {

using error_code = boost::system::error_code;

// Awaits without throwing: a wait that is cut short says so in ec.
auto noThrow(error_code& ec) { return net::asio::redirect_error(net::use_awaitable, ec); }

// Sends what the socket takes of data at once and leaves the rest in data; false when the peer is
// gone.
bool sendNow(int fd, std::string_view& data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

}  // namespace

// One connection: its socket, the write limit's timer, and what a stop needs to know. Owned by its
// coroutine (and by a timer's handler that may outlive it) and touched on its context's one
// thread only (the stop's calls too).
class Server::connection final : public net::Connection, public std::enable_shared_from_this<connection> {
 public:
  enum class phase {
    reading,   // idle between requests or reading one: a stop closes it
    checking,  // a request is being checked: it answers, then ends
    writing,   // waiting for its peer to take an answer: a stop closes it
  };

  connection(const net::asio::any_io_executor& ex, int fd) : sd(ex, fd), timer(ex), ex(ex) {}

  void StopWhenDone() override {
    stopping = true;
    if (state != phase::checking) shut();
  }
  void CloseNow() override {
    stopping = true;
    shut();
  }

  // Returns once the socket takes more, or at until, or when a stop has shut it down.
  net::awaitable<void> waitWritable(std::chrono::steady_clock::time_point until) {
    timer.expires_at(until);
    // The timer's handler may run after the wait has ended for another reason (both were queued
    // at once); the number of the wait tells it that this wait is over.
    const uint64_t wait = ++waits;
    timer.async_wait([self = shared_from_this(), wait](const error_code& ec) {
      if (!ec && self->waits == wait && self->waiting) self->sd.Cancel();
    });
    waiting = true;
    error_code ec;
    co_await sd.AsyncWaitWritable(noThrow(ec));
    waiting = false;
    timer.cancel();
  }

  net::StreamFd sd;
  net::asio::steady_timer timer;
  net::asio::any_io_executor ex;
  phase state = phase::reading;
  bool stopping = false;  // a stop has reached this connection: no further request is read

 private:
  // The peer sees the end at once, and every wait of this connection ends; the descriptor stays
  // open (and this connection's) until the coroutine ends.
  void shut() {
    ::shutdown(sd.NativeHandle(), SHUT_RDWR);
    sd.Cancel();
  }
  uint64_t waits = 0;
  bool waiting = false;
};

std::pair<std::string, std::string> parseListenAddr(std::string_view listen) { return net::ParseListenAddr(listen); }

Server::Server(net::Loop& loop, std::string listen, std::shared_ptr<const Handling> handling, Options opts)
    : listen_(std::move(listen)),
      handling_(loop, std::move(handling)),
      metrics_(opts.Metrics ? *opts.Metrics : metrics::Agent()),
      writeLimit_(opts.WriteLimit),
      maxConnections_(opts.MaxConnections),
      service_(loop, "policy: connection handler: ",
               net::AcceptOptions{
                   .Slots = opts.MaxConnections,
                   .Paused = [](int err) { LogWarnf("policy: accept: {}; retrying", ErrnoText(err)); },
                   .Waited =
                       [this] {
                         metrics_.policyConnectionsWaitedTotal.Inc();
                         // The accepted connection waits, unread, and so does the accept loop:
                         // further clients wait in the listen backlog.
                         if (busyLog_.Allow())
                           LogWarnf("policy: all {} connection slots are busy; new connections wait",
                                    maxConnections_.load(std::memory_order_relaxed));
                       },
                   .SlotsChanged = [this](int delta) { metrics_.policyConnectionsActive.Add(delta); },
               }) {
  metrics_.policyConnectionsLimit.Set(static_cast<double>(opts.MaxConnections));
}

Server::~Server() = default;

std::unique_ptr<Server> Server::New(net::Loop& loop, std::string listen, std::string rejectMessage,
                                    const checker::Checker& checker, reporter::Reporter* reporter, Options opts) {
  auto h = std::make_shared<const Handling>(Handling{checker, reporter, std::move(rejectMessage), opts.LogDecisions});
  return New(loop, std::move(listen), std::move(h), opts);
}

std::unique_ptr<Server> Server::New(net::Loop& loop, std::string listen, std::shared_ptr<const Handling> handling,
                                    Options opts) {
  return std::unique_ptr<Server>(new Server(loop, std::move(listen), std::move(handling), opts));
}

StatusOr<net::Listener> Server::OpenListener(std::string_view listen) {
  auto l = net::Listener::Open(listen, SOMAXCONN, "policy");
  if (!l) return Fail(l.error());
  Logf("policy: listening on {} {}", l->Network(), l->Address());
  return l;
}

Status Server::Listen() {
  if (service_.Stopping()) return {};
  if (service_.Listening()) return Fail("policy: already listening");
  auto l = OpenListener(listen_);
  if (!l) return Fail(l.error());
  service_.Listen(std::move(*l));
  return {};
}

net::awaitable<void> Server::Use(std::shared_ptr<const Handling> handling) { co_await handling_.Set(std::move(handling)); }

net::awaitable<void> Server::Relisten(net::Listener listener) { co_await service_.Relisten(std::move(listener)); }

net::awaitable<void> Server::SetMaxConnections(size_t n) {
  if (n == 0) co_return;
  maxConnections_.store(n, std::memory_order_relaxed);
  metrics_.policyConnectionsLimit.Set(static_cast<double>(n));
  co_await service_.SetSlots(n);
}

net::awaitable<Status> Server::Serve() {
  co_return co_await service_.Serve([this](net::Accepted a) { return serveConnection(std::move(a)); });
}

net::awaitable<Status> Server::Stop(Deadline deadline) { co_return co_await service_.Stop(deadline); }

std::string Server::Addr() const { return service_.Addr(); }

net::awaitable<void> Server::serveConnection(net::Accepted a) {
  const auto ex = co_await net::asio::this_coro::executor;
  auto conn = std::make_shared<connection>(ex, a.Take());
  connection& c = *conn;
  net::Registration registered(service_.Connections(), c, ex);
  if (!registered) co_return;  // accepted before the stop began: closed unread
  // A read that came back short emptied the socket, so the next one waits for the socket's next
  // edge instead of trying at once: on a client that asks once its answer came, that try would
  // come too early about every time (see net/stream_fd.h).
  LineReader reader;
  request req;
  for (;;) {
    LineReader::Status st = nextRequest(reader, req);
    if (st == LineReader::Status::kWait) {
      error_code ec;
      size_t n = co_await c.sd.AsyncReadSome(reader.Space(), reader.SpaceBytes(), noThrow(ec));
      // Once a stop has reached the connection no further request is read, even from a peer that
      // keeps sending; the stop's shutdown of the socket ends a read that waits.
      if (c.stopping) co_return;
      if (ec == net::asio::error::operation_aborted) continue;
      if (ec && ec != net::asio::error::eof) co_return;
      reader.Filled(ec ? 0 : n);
      continue;
    }
    if (st != LineReader::Status::kLine) co_return;  // the end, a read error or a line too long

    // A request is answered here, in this coroutine's frame, rather than in one of its own: a
    // cached request then allocates nothing. Only a check past the cache and an answer the
    // socket cannot take at once are coroutines.
    c.state = connection::phase::checking;
    // What this request is answered with, to its end, whatever a reload puts in force meanwhile.
    const std::shared_ptr<const Handling> h = handling_.Get(c.ex);
    const std::string_view domain = extractDomain(req.sender);
    std::optional<checker::Decision> verdict = h->Checker.Cached(domain, req.clientAddress, {});
    if (!verdict) co_await h->Checker.Check(domain, req.clientAddress, {}, verdict.emplace());
    // False only once a stop's deadline has passed: the answer is dropped.
    if (!frontend::AfterCheck(service_.AfterCheck(), counted_, *verdict, h->Reporter,
                              [&req] { return evidenceFor(req); }, h->LogDecisions))
      co_return;
    const std::string answer = answerFor(*verdict, h->RejectMessage);
    std::string_view rest = answer;
    if (!sendNow(c.sd.NativeHandle(), rest)) co_return;  // the peer is gone
    if (!rest.empty() && !co_await sendRest(c, rest)) co_return;
    c.state = connection::phase::reading;
    if (c.stopping) co_return;
    req.clear();
  }
}

net::awaitable<bool> Server::sendRest(connection& c, std::string_view rest) {
  // A peer that sends requests and never reads their answers fills the socket's buffers; waiting
  // for it without a bound would hold this connection, its slot and a stop for as long as the
  // peer likes. So the answer goes out as far as the buffers take it, and the rest must be taken
  // within the write limit, and not at all once a stop has reached the connection.
  c.state = connection::phase::writing;
  const auto until = std::chrono::steady_clock::now() + writeLimit_;
  while (!rest.empty()) {
    if (c.stopping || std::chrono::steady_clock::now() >= until) co_return false;
    co_await c.waitWritable(until);
    if (!sendNow(c.sd.NativeHandle(), rest)) co_return false;
  }
  co_return true;
}

}  // namespace korvo::policy
