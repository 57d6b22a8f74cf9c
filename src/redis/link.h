// One connection to one Redis server (a primary or a sentinel): its socket (TCP, TLS over TCP, or
// a Unix socket), a writer that sends what the requests queued, in order, and a reader that
// hands every reply to the Pipeline. Many requests are in flight at once (pipelining), at most
// maxInFlight; a request whose deadline passes gives up but keeps its slot (its late reply is
// dropped), and timeoutsToClose such requests in a row close the connection: a server that
// stopped answering is not waited on by every request behind it.
//
// A Link is opened once and, once closed, stays closed (the owner makes a new one). Closing
// completes every waiting request with ErrConnectionLost and wakes Closed().
//
// Thread safety: a Link lives on one of the loop's contexts and is touched only by its thread.
// Its coroutines hold it by shared pointer, so it may be dropped by its owner at any time; the
// Resolver it was opened with must outlive every coroutine that runs (the loop's stop ends them).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/deadline.h"
#include "net/asio.h"
#include "net/resolver.h"
#include "redis/endpoint.h"
#include "redis/pipeline.h"

namespace korvo::redis {

// Where one connection goes.
struct Target {
  bool local = false;
  std::string path{};  // local: the socket path
  HostPort address{};  // otherwise
  bool tls = false;  // over TCP only
  std::string Where() const { return local ? path : address.Text(); }
};

struct LinkOptions {
  size_t maxInFlight = 1024;
  int timeoutsToClose = 3;
  // TLS: the context to make the stream from (peer verification set on it); never null for a
  // TLS target.
  asio::ssl::context* tls = nullptr;
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(asio::any_io_executor ex, LinkOptions opts);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Resolves the name (through resolver), connects to its addresses in turn and, for TLS,
  // shakes hands verifying the certificate's chain and that it names the host, all by deadline;
  // then starts reading. The error says which step failed ("connect 10.0.0.1:6379: connection
  // refused", "tls handshake with ...: certificate verify failed").
  awaitable<Status> Open(net::Resolver& resolver, const Target& target, Deadline deadline);

  // Writes one command and waits for its reply, by deadline. Errors: ErrConnectionLost (not open,
  // closed, or lost while waiting), ErrBusy (maxInFlight requests in flight), ErrTimeout.
  awaitable<StatusOr<Reply>> Send(std::vector<std::string> argv, Deadline deadline);

  // Replies that come while no request waits (a subscription's messages); without one, such a
  // reply closes the connection.
  void OnPush(Pipeline::PushFn fn) { onPush_ = std::move(fn); }

  bool IsOpen() const { return open_ && !closed_; }
  size_t InFlight() const { return pipeline_.InFlight(); }
  // Late replies dropped so far, for tests.
  size_t Dropped() const { return dropped_; }

  // Closes the socket (if open) and fails every waiting request; the first reason is kept.
  void Close(std::string reason);
  // Waits until the link is closed; the reason.
  awaitable<std::string> Closed();

 private:
  awaitable<Status> connect(net::Resolver& resolver, const Target& target, Deadline deadline);
  awaitable<void> readLoop();
  awaitable<void> writeLoop();
  void closeSocket();

  using TCP = asio::ip::tcp::socket;
  using TLS = asio::ssl::stream<asio::ip::tcp::socket>;
  using Local = asio::local::stream_protocol::socket;

  asio::any_io_executor ex_;
  LinkOptions opts_;
  std::optional<std::variant<TCP, TLS, Local>> stream_;
  Pipeline pipeline_;
  Pipeline::PushFn onPush_;
  std::string out_, sending_;
  bool writing_ = false;
  bool open_ = false;
  bool closed_ = false;
  std::string reason_;
  int timeoutsInARow_ = 0;
  size_t dropped_ = 0;
  asio::steady_timer closedSignal_;
};

}  // namespace korvo::redis
