// The agent's Redis client for the fleet's shared cache level: one pipelined connection per loop
// context (each touched only by its context's thread), kept up in the background, and a Call
// that never waits for a connection to be made.
//
// What runs off the request path, on each context, for as long as the client lives:
//   - find the primary: the configured address, or, with sentinels, ask them in turn (each
//     within sentinelTimeout) for the master's address;
//   - resolve, connect (connectTimeout), shake hands over TLS (the chain verified against the
//     system's store or caFile, the certificate naming the host), then AUTH, SELECT, SCRIPT LOAD
//     of every script of the options, and ROLE, which must say "master"; a connection so made
//     closes the breaker (Redis answered: the shared level is used again at once);
//   - on any failure wait (backoffMin doubling up to backoffMax, less up to a fifth at random so
//     that a fleet does not retry in step) and start again, or as soon as another context's
//     connection is made; a connection lost after it had worked for a while is made again at
//     once, which also finds a new primary;
//   - with sentinels, a subscription (on the first context) to their "+switch-master" messages:
//     a new primary for our master name makes every connection go and find it (and one that
//     waits to try again tries at once). A READONLY
//     answer (the server became a replica) does the same for that connection.
//
// Call, on the request path: fails at once, with one of the errors of errors.h, when the
// caller's connection is not up (ErrUnavailable), holds 1,024 requests in flight (ErrBusy) or
// the breaker is open (ErrBreakerOpen); otherwise the request is pipelined on that connection
// and waits for its reply until the deadline (ErrTimeout, ErrConnectionLost). Server error
// replies are Replies of kind kError. Timeouts and lost connections (and calls made while there
// is no connection), and the error replies of a server that refuses to serve now (out of memory,
// busy, loading) feed the breaker; it opens after Threshold of them in a row, and closes on a
// probe's success or a connection made.
//
// Log lines, all "fleet: ...": one when the client first connects or first fails, one when it
// loses its last connection, one when it is back, and one when the breaker opens while a
// connection is up, and then one when it closes (while none is up, the connection's line has
// said so already); never one per request, never a password, a command or a key.
//
// Thread safety: Call may be awaited from any coroutine, on any thread: on one of the loop's
// contexts it uses that context's connection, elsewhere the first context's (posted there). The
// client must be destroyed before the loop's contexts are (while the loop runs, or after it has
// stopped); its coroutines hold what they use and end by themselves once it is gone. The
// Resolver and the metrics must outlive the loop's stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "net/asio.h"
#include "net/breaker.h"
#include "net/per_context.h"
#include "net/resolver.h"
#include "redis/endpoint.h"
#include "redis/reply.h"

namespace korvo::metrics {
struct RedisMetrics;
}

namespace korvo::redis {

namespace asio = net::asio;
using net::awaitable;
using net::use_awaitable;

struct Options {
  // Scheme, address (or socket path), user, password and database. With sentinels, the address
  // is theirs to give and this one's is ignored.
  Endpoint endpoint;
  std::vector<HostPort> sentinels;
  std::string master = "korvo";  // Sentinel's name for the primary
  std::string caFile;            // TLS: trusted certificates instead of the system's store
  // Loaded with SCRIPT LOAD on every new connection, so that EVALSHA finds them.
  std::vector<std::string> scripts;
  metrics::RedisMetrics* metrics = nullptr;  // none: nothing counted

  std::chrono::milliseconds connectTimeout{1000};  // each step of making a connection
  std::chrono::milliseconds sentinelTimeout{300};  // asking one sentinel
  std::chrono::milliseconds backoffMin{500};
  std::chrono::milliseconds backoffMax{30000};
  net::BreakerOptions breaker{.Threshold = 5, .OpenFor = std::chrono::seconds(5), .Jitter = 0.2};
  size_t maxInFlight = 1024;
  int timeoutsToClose = 3;
};

class Client final : public Caller {
 public:
  // Starts the connections, one on each executor (the loop's contexts); returns at once.
  Client(const std::vector<asio::any_io_executor>& executors, net::Resolver& resolver, Options opts);
  // Tells every connection to close and its coroutines to end; does not wait for them.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  net::awaitable<StatusOr<Reply>> Call(std::vector<std::string> argv, Deadline deadline) override;

  // How many of the contexts' connections are up now (tests, and the "up" gauge).
  size_t Connected() const;

  struct Shared;
  struct Part;

 private:
  struct Lane {
    std::shared_ptr<Part> part;
  };
  std::shared_ptr<Shared> shared_;
  net::PerContext<Lane> lanes_;
};

}  // namespace korvo::redis
