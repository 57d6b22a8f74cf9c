// The reply side of one pipelined connection, without the socket: requests wait in a FIFO in the
// order they were written, and every reply parsed from the bytes read completes the oldest one.
// Redis answers a connection's commands in order, so the FIFO is the whole matching rule.
//
// Why a bad peer cannot do harm here:
//   - a malformed or oversized reply is an error of Feed (see codec.h), and the connection closes;
//   - a reply with no request waiting for it (the server speaking out of turn) is an error too,
//     unless the connection is a subscription, whose messages go to the push handler;
//   - a request that gave up (its deadline passed) keeps its place in the FIFO, so that its late
//     reply is matched to it and dropped rather than handed to the request behind it.
//
// Thread safety: one connection's thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "net/asio.h"
#include "redis/codec.h"
#include "redis/reply.h"

#include <boost/asio/steady_timer.hpp>

namespace korvo::redis {

namespace asio = net::asio;
using net::awaitable;
using net::use_awaitable;

// One request written to the connection and waiting for its reply. Its caller waits on wake
// until its deadline; Complete cancels the wait.
struct Pending {
  explicit Pending(const asio::any_io_executor& ex) : wake(ex) {}
  void Complete(StatusOr<Reply> r) {
    if (outcome) return;
    outcome = std::move(r);
    wake.cancel();
  }
  asio::steady_timer wake;
  std::optional<StatusOr<Reply>> outcome;
  bool abandoned = false;  // its deadline passed: the reply, when it comes, is dropped
};

class Pipeline {
 public:
  using PushFn = std::function<void(Reply)>;

  // Requests written and not answered yet, those given up on included.
  size_t InFlight() const { return fifo_.size(); }
  void Push(std::shared_ptr<Pending> p) { fifo_.push_back(std::move(p)); }

  struct Fed {
    size_t answered = 0;  // replies handed to a request still waiting
    size_t dropped = 0;   // late replies of requests that gave up
  };
  // Parses bytes read from the connection and completes the requests they answer, oldest first.
  // Replies that come while no request waits go to onPush when there is one. An error means the
  // connection must close (FailAll then completes the rest); it is for good, as later bytes can
  // no longer be matched to requests.
  StatusOr<Fed> Feed(std::string_view bytes, const PushFn& onPush = {});

  // Completes every waiting request with err and empties the FIFO.
  void FailAll(const Error& err);

 private:
  ReplyReader reader_;
  std::optional<Error> failed_;
  std::deque<std::shared_ptr<Pending>> fifo_;
};

}  // namespace korvo::redis
