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
// A connection stays open, idle, for as long as its peer keeps it open; Shutdown does not wait
// for such peers. An answer the peer does not take within Options::WriteLimit (a peer that sends
// requests and reads no answers) closes the connection.
//
// Threads: the accept loop and the connections run on the loop's I/O threads; a connection that
// waits for its peer or for the network holds no thread. ListenAndServe blocks the thread that
// calls it (the entry point's serving task, one per service) only to wait for the end, so the
// number of threads is the same with no connection or with every slot taken and a hanging
// reputation service.
// Shutdown may be called from any thread but an I/O thread of the loop, before, during or after
// ListenAndServe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "checker/checker.h"
#include "metrics/metrics.h"
#include "net/asio.h"
#include "net/loop.h"
#include "net/one_shot.h"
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
};

// The listen text split into a network ("unix" or "tcp") and an address: "unix://PATH" and
// "tcp://HOST:PORT" by their (case-sensitive) prefixes, then any text holding a "/" as a Unix
// socket path, else host and port ("127.0.0.1:10046", ":10046" for every address, "[::1]:10046").
std::pair<std::string, std::string> parseListenAddr(std::string_view listen);

class Server {
 public:
  // Serves on loop (the agent's), which must run until Shutdown has returned. checker must
  // outlive the Server; reporter may be null (reporting off), else it must outlive the Server too
  // and must not be stopped before Shutdown has returned. Opens nothing.
  Server(net::Loop& loop, std::string listen, std::string rejectMessage,
         const checker::Checker& checker, reporter::Reporter* reporter, Options opts = {});
  // Shuts the service down if that has not happened yet. A ListenAndServe that was running must
  // have returned first (Shutdown, then wait for it).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the socket and serves until Shutdown. A stale Unix socket at the path is removed first
  // (nothing else at the path ever is) and the new one gets mode 0666. Logs
  // "policy: listening on <network> <address>". The calling thread only waits: the serving runs
  // on the loop.
  //
  // Returns nothing after Shutdown. Errors: "listen <network> <address>: <cause>" when the socket
  // cannot be opened (nothing is left open then). Running out of descriptors or memory on accept
  // (EMFILE, ENFILE, ENOBUFS, ENOMEM) does not end serving: the connections already open are
  // served on, and accept is tried again every 100 ms, with a log line
  // "policy: accept: <cause>; retrying" at most once a minute. Any other accept failure but a
  // peer that left before it was accepted, or an interrupted call, ends serving and is returned
  // as it is: the listener then stays open (and connections already accepted keep being served)
  // until Shutdown.
  Status ListenAndServe();

  // Stops accepting and closes the listener (a Unix socket's file is removed), closes every
  // connection that is idle between requests, partly through reading one, waiting for a slot or
  // waiting for its peer to take an answer, lets a check that is running send its answer (if the
  // peer takes it at once) and then closes that connection too, and returns once every
  // connection has ended. A connection gets no further answer once Shutdown has begun, and
  // nothing is counted or reported after it returns. Safe to call more than once, and before
  // ListenAndServe (which then returns at once without listening). Never from an I/O thread.
  void Shutdown();

  // The address the listener is bound to ("127.0.0.1:41234", the socket path), empty while
  // nothing listens. Useful with port 0.
  std::string Addr() const;

  // Serves one connected socket exactly like an accepted connection but without taking a slot,
  // and blocks the calling thread until its peer closes it or Shutdown closes it; the connection
  // itself is served on the loop. Takes ownership of fd (which is made non-blocking). Never from
  // an I/O thread.
  void ServeConnection(int fd);

 private:
  // What a connection is doing, as Shutdown sees it.
  enum class phase {
    reading,   // idle between requests or reading one: Shutdown closes it
    checking,  // a request is being checked: it answers, then ends
    writing,   // waiting for its peer to take an answer: Shutdown closes it
  };
  struct conn {
    int fd = -1;
    bool slot = false;  // holds one of the maxConnections_ slots
    // Set by the connection without the lock. It stores its phase before it looks at stopping_,
    // and Shutdown stores stopping_ before it looks at the phases (both sequentially consistent),
    // so a connection that Shutdown passes by as checking always sees stopping_ once its check
    // is done, and one that Shutdown sees otherwise is closed or sees stopping_ before it checks.
    std::atomic<phase> state{phase::reading};
  };
  using connRef = std::list<conn>::iterator;
  struct connIO;
  struct listenerIO;

  net::awaitable<void> acceptLoop(std::shared_ptr<listenerIO> ln);
  net::awaitable<bool> waitForSlot();
  // Logs that accept ran out of descriptors or memory, at most once a minute. Accept loop only.
  void noteAcceptFailure(int err);
  void setActiveLocked(size_t n);
  // Registers a connection and starts its coroutine; false (fd closed) once Shutdown has begun.
  bool startConnection(int fd, bool slot, std::function<void()> ended);
  net::awaitable<void> handle(connRef c, std::shared_ptr<connIO> io);
  net::awaitable<void> serve(connRef c, std::shared_ptr<connIO> io);
  net::awaitable<bool> respond(connRef c, std::shared_ptr<connIO> io, const request& req);
  net::awaitable<bool> writeAnswer(connRef c, std::shared_ptr<connIO> io, std::string_view answer);
  void endConnection(connRef c, connIO& io);
  void forgetLocked(connRef c);
  void closeListener(int ln);

  net::Loop& loop_;
  const std::string listen_;
  const std::string rejectMessage_;
  const checker::Checker& checker_;
  reporter::Reporter* const reporter_;
  metrics::AgentMetrics& metrics_;
  const std::chrono::milliseconds writeLimit_;
  const size_t maxConnections_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int ln_ = -1;             // the listener while it accepts
  std::string boundAddr_;   // what ln_ is bound to
  std::string unixPath_;    // the socket file this server made, removed when the listener closes
  dev_t unixDev_ = 0;
  ino_t unixIno_ = 0;
  bool served_ = false;     // ListenAndServe has been called
  bool accepting_ = false;  // the accept loop is running and may use ln_
  std::optional<Status> acceptEnded_;  // why the accept loop ended
  std::shared_ptr<listenerIO> lnIO_;   // the accept loop's wait, for Shutdown to cut short
  std::shared_ptr<net::OneShot<bool>> slotFreed_;  // the accept loop waits for a slot
  std::atomic<bool> stopping_{false};  // Shutdown has begun; written under mu_, read without it
  size_t active_ = 0;       // connections holding a slot
  size_t running_ = 0;      // connections started and not yet ended
  std::list<conn> conns_;
  std::chrono::steady_clock::time_point lastBusyLog_{};
  bool busyLogged_ = false;
  std::chrono::steady_clock::time_point lastAcceptLog_{};  // accept loop only
  bool acceptLogged_ = false;
};

// A Server on loop for listen (the configured text, unchanged), answering
// malicious verdicts without a reason with rejectMessage (exactly as configured), checking with
// checker and reporting to reporter (null when reporting is off).
std::unique_ptr<Server> New(net::Loop& loop, std::string listen, std::string rejectMessage, const checker::Checker& checker,
                            reporter::Reporter* reporter, Options opts = {});

}  // namespace korvo::policy
