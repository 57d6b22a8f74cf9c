// The accept loop of a service: one coroutine on one context that takes the connections of a
// Listener and hands each to the service, with an optional limit on the connections held at once.
//
// At the limit a further connection is still accepted, and then waits unread, in the loop, until
// a connection gives its slot back; clients beyond it wait in the listen backlog. Running out of
// descriptors or memory on accept (EMFILE, ENFILE, ENOBUFS, ENOMEM), which anyone who may connect
// can bring about, pauses accepting for 100 ms and then tries again: the connections already open
// are served on. A peer that left before it was accepted and an interrupted call are passed over.
// Any other failure ends the loop with that error; the listener then stays open until Stop.
//
// While it runs, the loop can be moved to another listener (Replace: a configuration reload that
// changes the address) and its limit changed (SetSlots), without a gap: the connections already
// waiting on the old listener are accepted before it closes.
//
// Thread safety: Run runs on the executor given at construction; Stop may be awaited from any
// executor, any number of times; a Slot may be given back on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error.h"
#include "net/asio.h"
#include "net/condition_log.h"
#include "net/listener.h"

namespace korvo::net {

struct AcceptOptions {
  // Connections held at once; 0 for no limit.
  size_t Slots = 0;
  // Accept ran out of descriptors or memory (the errno): for the service's log line. Called at
  // most once a minute, on the loop's context.
  std::function<void(int err)> Paused{};
  // A connection found every slot taken, once for each such connection, on the loop's context.
  std::function<void()> Waited{};
  // The slots held went up or down by one: +1 on the loop's context, -1 on the thread of the
  // connection that gave its slot back.
  std::function<void(int delta)> SlotsChanged{};
};

class AcceptLoop;

// One of the loop's slots, held by a connection for its whole life and given back when destroyed.
// Empty when the loop has no limit.
class Slot {
 public:
  Slot() = default;
  ~Slot() { release(); }
  Slot(Slot&& o) noexcept : state_(std::move(o.state_)) {}
  Slot& operator=(Slot&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }

 private:
  friend class AcceptLoop;
  struct state;
  explicit Slot(std::shared_ptr<state> s) : state_(std::move(s)) {}
  void release();
  std::shared_ptr<state> state_;
};

// A connection just accepted: its descriptor (non-blocking, close-on-exec), closed when this goes
// unless taken, its slot, and the address family of the listener it came from (AF_UNIX, AF_INET,
// AF_INET6: after a Replace, connections of two listeners may be in flight at once).
struct Accepted {
  Accepted(int f, Slot s, int fam = 0) : fd(f), slot(std::move(s)), family(fam) {}
  ~Accepted();
  Accepted(Accepted&& o) noexcept : fd(std::exchange(o.fd, -1)), slot(std::move(o.slot)), family(o.family) {}
  Accepted& operator=(Accepted&&) = delete;
  // The descriptor, now the caller's to close.
  int Take() { return std::exchange(fd, -1); }

  int fd;
  Slot slot;
  int family;
};

class AcceptLoop {
 public:
  // How long accepting pauses after running out of descriptors or memory: long enough not to spin
  // on a failing accept, short enough that a waiting client is served well within its time-out.
  static constexpr auto kPause = std::chrono::milliseconds(100);

  AcceptLoop(asio::any_io_executor ex, AcceptOptions opts);
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // The listener to accept on, from the owner's thread before Run and Stop. The loop owns it from
  // here on and closes it at Stop.
  void Adopt(Listener listener);

  // Accepts until Stop and hands every connection to start (which must not wait). Run it on the
  // executor given at construction, once. Returns no error after Stop (also when Stop came first,
  // or nothing was adopted), else the accept failure that ended it, as the system's text.
  awaitable<Status> Run(std::function<void(Accepted)> start);

  // Ends Run (a connection that waits for a slot is closed unread), waits until it has returned,
  // and closes the listener.
  awaitable<void> Stop();

  // Moves the loop to next, which is open already: the connections queued on the current listener
  // are still accepted, then it is closed (its socket file removed) and accepting goes on on next.
  // Returns at once; the move happens once the current listener has nothing queued. After Stop,
  // next is closed. Any executor.
  awaitable<void> Replace(Listener next);
  // Changes the limit of a loop made with one (AcceptOptions::Slots > 0; ignored otherwise). A
  // higher limit lets a connection that waits for a slot in at once; a lower one takes effect as
  // connections end. Any executor.
  awaitable<void> SetSlots(size_t slots);

 private:
  awaitable<bool> takeSlot();
  static awaitable<void> stopOnContext(std::shared_ptr<Slot::state> st);
  static awaitable<void> replaceOnContext(std::shared_ptr<Slot::state> st, Listener next);
  static awaitable<void> setSlotsOnContext(std::shared_ptr<Slot::state> st, size_t slots);

  std::shared_ptr<Slot::state> state_;
};

}  // namespace korvo::net
