// The HTTP check service: "/check" (GET and POST), "/health" and "/metrics" on one plain HTTP/1.1
// listener.
//
//   auto srv = httpcheck::Server::New(loop, "127.0.0.1:10046", checker, reporter.get());
//   if (Status st = srv->Listen(); !st) ...            // "listen tcp 127.0.0.1:10046: bind: ..."
//   Status served = co_await srv->Serve();              // until Stop, or an accept failure
//   ... if (auto st = co_await srv->Stop(Deadline::After(5s)); !st) ...  // "context deadline exceeded"
//
// Connections: keep-alive (HTTP/1.1 by default, HTTP/1.0 on request), pipelined requests answered
// in order, chunked request bodies, "Expect: 100-continue" answered at once. Every answer carries
// Content-Length; HEAD gets the headers without the body. A malformed request is answered 400,
// request headers over the limit 431, and the connection is closed after either.
//
// Time limits, each enforced on its own: the request headers must arrive within HeaderLimit of the
// start of the request (the accept for a connection's first request, the first byte for later
// ones), the whole request within RequestLimit, the answer must be written within WriteLimit of
// the end of the headers, and a kept-alive connection with no request is closed after IdleLimit.
// A connection that breaks a limit is closed without an answer. Everything runs on the agent's
// event loop: each connection is one coroutine (read the head, read the body, handle, write,
// wait for the next), its check inside it, so a slow client or a check waiting on the network
// costs a socket, a timer and a few hundred bytes, never a thread.
// "/health" and "/metrics" are answered on their connection at once and never wait behind checks.
//
// Resources, each bounded by an option: the connections held at once (MaxConnections; one more is
// accepted and waits unread, and further clients wait in the listen backlog, until one ends) and the memory all connections together hold
// in requests not yet answered (MaxBufferedBytes; a connection that would need more is answered
// 503 and closed). A connection's read buffer grows with what its client sends, up to the header
// and body limits and as far as that memory allows; it is given back once the request is read.
//
// Thread safety: Listen from the owner's thread; Serve and Stop are coroutines on the loop; Addr
// and BufferedBytes from any thread.
//
// After Stop returns, in time or not, the server starts no check, submits nothing to the
// Reporter and updates no metric. A check that was already running inside Checker::Check when
// the deadline passed keeps running until Check returns (the checker bounds it by its own
// deadline); until then it may use the Checker and everything the Checker uses (the cache, the
// lookup clients and their metrics). Its answer is dropped and its connection is already closed.
// The Reporter may therefore be stopped as soon as Stop returns; the Server's destructor waits
// for such checks, so destroying the Server before closing the cache guarantees the cache sees no
// late call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/deadline.h"
#include "base/error.h"
#include "net/asio.h"
#include "net/loop.h"

namespace korvo::checker {
class Checker;
}
namespace korvo::reporter {
class Reporter;
}
namespace korvo::metrics {
struct AgentMetrics;
}
namespace korvo::net {
class Listener;
}

namespace korvo::httpcheck {

// What checks are answered with; a reload replaces it while the service runs (Server::Use).
struct Handling {
  const checker::Checker& Checker;
  reporter::Reporter* Reporter = nullptr;  // null when reporting is off
  // Log every reject with the indicator that caused it (frontend::AfterCheck).
  bool LogDecisions = false;
};

struct Options {
  // Where checks are counted and what "/metrics" serves; null means the process-wide set.
  metrics::AgentMetrics* Metrics = nullptr;
  std::chrono::nanoseconds HeaderLimit = std::chrono::seconds(5);
  std::chrono::nanoseconds RequestLimit = std::chrono::seconds(10);
  std::chrono::nanoseconds WriteLimit = std::chrono::seconds(10);
  std::chrono::nanoseconds IdleLimit = std::chrono::seconds(30);
  // The request line and header fields together.
  size_t MaxHeaderBytes = size_t{1} << 20;
  // The most connections held at once, 0 for no limit. At the limit the service accepts nothing
  // until a connection ends: further clients wait in the listen backlog, and the descriptors they
  // would take stay free for the rest of the process. See MaxConnectionsFor.
  size_t MaxConnections = 0;
  // The memory all connections together may hold in request heads and bodies read but not yet
  // answered. The first bytes every connection reads a request into are not counted (they are part
  // of what a connection costs, like its socket, and bounded with MaxConnections), so a small
  // request is served even while larger ones have used up the rest.
  size_t MaxBufferedBytes = size_t{64} << 20;
  // Log every reject with the indicator that caused it (frontend::AfterCheck).
  bool LogDecisions = false;
};

// The most HTTP connections (Options::MaxConnections) for an agent whose soft limit of open files
// is openFileLimit: what is left after a reserve for the policy service (policySlots connections
// and a lookup connection for each), the outbound connections the HTTP client keeps idle and the
// agent's own descriptors (loop, resolver, cache file, log, listeners), halved because a
// connection whose check waits on the network holds an outbound connection too. At least one, so
// that the service still answers where the limit leaves nothing for it.
size_t MaxConnectionsFor(std::uint64_t openFileLimit, size_t policySlots);

class Server {
 public:
  // loop is the agent's event loop, which must run until the Server is destroyed. listenAddr
  // is "host:port" ("127.0.0.1:10046", "[::1]:80", ":10046" for every address, port 0 for any
  // free port). checker, reporter (null when reporting is off) and the metrics must outlive the
  // Server. Opens nothing.
  static std::unique_ptr<Server> New(net::Loop& loop, std::string listenAddr, checker::Checker& checker,
                                     reporter::Reporter* reporter, Options opts = {});
  // As above, answering with handling (Options::LogDecisions is then handling's). What handling
  // refers to must stay usable for as long as a reference to it is held: until every check that
  // took it has ended and a later Use has returned (or the Server is destroyed).
  static std::unique_ptr<Server> New(net::Loop& loop, std::string listenAddr, std::shared_ptr<const Handling> handling,
                                     Options opts = {});
  // Waits for checks still running (each ends by its own deadline). Stop must have returned if
  // Serve ran. Never on one of the loop's threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Logs "httpcheck: listening on <listenAddr>", then opens the listener. Errors: "listen tcp
  // 127.0.0.1:10046: bind: address already in use" and the like. After Stop it opens nothing and
  // returns no error.
  Status Listen();
  // Serves until Stop: no error then (also when Stop came first), else the accept failure that
  // ended it ("accept tcp 127.0.0.1:10046: <cause>"); running out of descriptors or memory pauses
  // accepting instead ("httpcheck: accept tcp <addr>: <cause>; retrying", at most once a minute).
  net::awaitable<Status> Serve();

  // Checks read from now on, on every connection, are answered with handling; a check that runs
  // finishes with what it started with. Returns once every context has the new one. Null only
  // once Stop has returned and Serve has ended: the server then holds no Handling any more.
  net::awaitable<void> Use(std::shared_ptr<const Handling> handling);
  // Logs "httpcheck: listening on <listenAddr>" and opens a listener as Listen does, for
  // Relisten. From a thread that may block.
  static StatusOr<net::Listener> OpenListener(const std::string& listenAddr);
  // Accepts on listener from now on: the connections queued on the old one are still accepted,
  // then it is closed; every connection already open is served to its end. After Stop, listener
  // is closed.
  net::awaitable<void> Relisten(net::Listener listener);
  // Holds at most n connections at once from now on, for a server made with a limit (n > 0).
  net::awaitable<void> SetMaxConnections(size_t n);

  // The bound address ("127.0.0.1:43121") once Listen has succeeded, else "".
  std::string Addr() const;

  // The memory connections hold now against Options::MaxBufferedBytes. Any thread.
  size_t BufferedBytes() const;

  // Stops accepting, closes idle connections at once and waits until the requests in progress
  // have been answered and their connections closed. If the deadline passes first, closes every
  // remaining connection and returns "context deadline exceeded", an error that Is()
  // ErrDeadlineExceeded (base/deadline.h). Serve then returns. May be awaited more than once.
  net::awaitable<Status> Stop(Deadline deadline);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvo::httpcheck
