// The policy service: Postfix's policy delegation protocol on a Unix-domain or TCP socket.
//
// Every request is answered from one check of its sender's domain and client address: a malicious
// verdict with "action=REJECT", anything else with "action=DUNNO". A malicious indicator the
// reputation service does not know yet is handed to the reporter, and every answer is counted in
// korvo_agent_checks_total{source="policy"}. Nothing is logged per request.
//
// Every connection is served by a coroutine of its own on the agent's event loop, at most
// Options::MaxConnections at once (Postfix keeps one connection per smtpd process); a further
// connection is accepted and waits, unread, for a slot (and clients beyond it wait in the listen
// backlog). korvo_agent_policy_connections_active shows the connections holding a slot, and
// korvo_agent_policy_connections_waited_total counts those that found every slot taken.
// Requests on one connection are answered strictly in order, each once it has been read whole.
// A connection stays open, idle, for as long as its peer keeps it open; Stop does not wait for
// such peers. An answer the peer does not take within Options::WriteLimit (a peer that sends
// requests and reads no answers) closes the connection.
//
//   auto srv = policy::Server::New(loop, cfg.Listen, cfg.RejectMessage, checker, reporter);
//   if (Status st = srv->Listen(); !st) ...           // "listen unix /run/x.sock: bind: ..."
//   Status served = co_await srv->Serve();             // until Stop, or an accept failure
//   ... co_await srv->Stop(Deadline{});                // from another coroutine
//
// Threads: the accept loop and the connections run on the loop's I/O threads; a connection that
// waits for its peer or for the network holds no thread, so the number of threads is the same
// with no connection or with every slot taken and a hanging reputation service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "base/deadline.h"
#include "base/error.h"
#include "checker/checker.h"
#include "metrics/metrics.h"
#include "frontend/after_check.h"
#include "net/asio.h"
#include "net/condition_log.h"
#include "net/loop.h"
#include "net/service.h"
#include "net/service_current.h"
#include "policy/protocol.h"
#include "reporter/reporter.h"

namespace korvo::policy {

// Connections served at once unless configured otherwise.
inline constexpr size_t kMaxConnections = 64;

struct Options {
  // Where the checks counter and the connection metrics are kept; null means the process-wide
  // set (metrics::Agent()).
  metrics::AgentMetrics* Metrics = nullptr;
  // Connections served at once; greater than zero.
  size_t MaxConnections = kMaxConnections;
  // How long a peer may take to accept an answer; a connection whose peer does not is closed.
  std::chrono::milliseconds WriteLimit = std::chrono::seconds(10);
  // Log every REJECT with the indicator that caused it (frontend::AfterCheck).
  bool LogDecisions = false;
};

// What requests are answered with; a reload replaces it while the service runs (Server::Use).
struct Handling {
  const checker::Checker& Checker;
  reporter::Reporter* Reporter = nullptr;  // null when reporting is off
  // The answer to a malicious verdict without a reason, exactly as configured.
  std::string RejectMessage;
  // Log every REJECT with the indicator that caused it (frontend::AfterCheck).
  bool LogDecisions = false;
};

// The listen text split into a network ("unix" or "tcp") and an address: "unix://PATH" and
// "tcp://HOST:PORT" by their (case-sensitive) prefixes, then any text holding a "/" as a Unix
// socket path, else host and port ("127.0.0.1:10046", ":10046" for every address, "[::1]:10046").
std::pair<std::string, std::string> parseListenAddr(std::string_view listen);

class Server {
 public:
  // A Server on loop (the agent's, which must run until the Server is destroyed) for listen (the
  // configured text, unchanged), answering malicious verdicts without a reason with rejectMessage
  // (exactly as configured), checking with checker and reporting to reporter (null when
  // reporting is off). checker and reporter must outlive the Server, and the reporter must not
  // be stopped before Stop has returned. Opens nothing.
  static std::unique_ptr<Server> New(net::Loop& loop, std::string listen, std::string rejectMessage,
                                     const checker::Checker& checker, reporter::Reporter* reporter, Options opts = {});
  // As above, answering with handling (Options::LogDecisions is then handling's). What handling
  // refers to must stay usable for as long as a reference to it is held: until every request that
  // took it has ended and a later Use has returned (or the Server is destroyed).
  static std::unique_ptr<Server> New(net::Loop& loop, std::string listen, std::shared_ptr<const Handling> handling,
                                     Options opts = {});
  // Stop must have returned, if Serve ran. Waits for nothing else (every connection has ended
  // by then). Never on an I/O thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the socket. A stale Unix socket at the path is removed first (nothing else at the path
  // ever is) and the new one gets mode 0666. Logs "policy: listening on <network> <address>".
  // Errors: "listen <network> <address>: <cause>" (nothing is left open then). Once, from the
  // owner's thread; after Stop it opens nothing and returns no error.
  Status Listen();

  // Serves until Stop; no error then (also when Stop came first). Running out of descriptors or
  // memory on accept (EMFILE, ENFILE, ENOBUFS, ENOMEM) does not end serving: the connections
  // already open are served on, and accept is tried again every 100 ms, with a log line
  // "policy: accept: <cause>; retrying" at most once a minute. Any other accept failure but a
  // peer that left before it was accepted, or an interrupted call, ends serving and is returned
  // as it is: the listener then stays open (and connections already accepted keep being served)
  // until Stop.
  net::awaitable<Status> Serve();

  // Stops accepting and closes the listener (a Unix socket's file is removed), closes every
  // connection that is idle between requests, partly through reading one, waiting for a slot or
  // waiting for its peer to take an answer, lets a check that is running send its answer (if the
  // peer takes it at once) and then closes that connection too, and returns once every
  // connection has ended. A connection gets no further answer once Stop has begun, and nothing is
  // counted or reported after it returns. Deadline{} waits for the running checks (each ends by
  // its own deadline); with a deadline that passes first, the connections still open are closed
  // at once, their answers dropped, and the error is "context deadline exceeded". Safe to await
  // more than once, and before Listen.
  net::awaitable<Status> Stop(Deadline deadline);

  // Requests read from now on, on every connection, are answered with handling; a request being
  // checked finishes with what it started with. Returns once every context has the new one.
  net::awaitable<void> Use(std::shared_ptr<const Handling> handling);

  // Opens a listener for listen as Listen does (its errors, its line "policy: listening on ..."),
  // for Relisten. From a thread that may block.
  static StatusOr<net::Listener> OpenListener(std::string_view listen);
  // Accepts on listener from now on: the connections queued on the old one are still accepted,
  // then it is closed (a Unix socket's file removed); every connection already open is served to
  // its end. After Stop, listener is closed.
  net::awaitable<void> Relisten(net::Listener listener);
  // Serves at most n connections at once from now on (n > 0); a connection waiting for a slot
  // comes in at once when n is higher, connections over a lower n are served to their end.
  net::awaitable<void> SetMaxConnections(size_t n);

  // The address the listener is bound to ("127.0.0.1:41234", the socket path) once Listen has
  // succeeded, else "". Useful with port 0.
  std::string Addr() const;

 private:
  class connection;
  Server(net::Loop& loop, std::string listen, std::shared_ptr<const Handling> handling, Options opts);

  net::awaitable<void> serveConnection(net::Accepted a);
  // The rest of an answer that the socket did not take at once, within the write limit; false
  // when it cannot be sent (the peer is gone or reads nothing, or a stop came).
  net::awaitable<bool> sendRest(connection& c, std::string_view rest);

  const std::string listen_;
  net::Current<Handling> handling_;
  metrics::AgentMetrics& metrics_;
  frontend::CheckCounters counted_{metrics_, "policy"};
  const std::chrono::milliseconds writeLimit_;
  std::atomic<size_t> maxConnections_;  // for the busy line
  net::ConditionLog busyLog_;
  net::Service service_;
};

}  // namespace korvo::policy
