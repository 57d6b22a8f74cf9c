// The shape both front ends share: a listener, an accept loop with an optional slot limit, a
// registry of the open connections kept per context, and the gates a stop closes.
//
//   A service's Serve:   co_return co_await service_.Serve([this](net::Accepted a) { return serveConnection(std::move(a)); });
//   its connection:      net::Registration reg(service_.Connections(), *this); if (!reg) co_return;
//                        ... read, handle, write ...
//   after a check:       if (!service_.AfterCheck().TryEnter()) drop the answer; count, report, Leave
//   its Stop:            co_return co_await service_.Stop(deadline);
//
// A stop runs in this order: no connection is accepted or started any more and the listener is
// closed; every connection is told to stop after what it is doing (an idle one closes at once);
// the stop waits for every connection to end, until the deadline; then nothing is counted or
// reported any more (the after-check gate closes, once those in it have left), and when the
// deadline passed, every connection still open is closed at once (a check that runs keeps
// running to its own deadline; its answer is dropped).
//
// A reload moves a serving service to another listener (Relisten) or changes its limit of
// connections (SetSlots); the connections already open are served on, whatever their listener.
//
// Thread safety: Listen from the owner's thread, Addr from any; Serve, Stop, Relisten and SetSlots
// are coroutines that may run on any executor of the loop; Stop may be awaited more than once.
// The Registry's parts are each touched on their own context only.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"
#include "base/thread_safety.h"
#include "net/accept_loop.h"
#include "net/asio.h"
#include "net/gate.h"
#include "net/listener.h"
#include "net/loop.h"
#include "net/per_context.h"

namespace korvo::net {

class Connection;

// One context's connections (Registry's); touched on that context's thread only.
struct RegistryPart {
  Connection* head = nullptr;
  int mode = 0;  // Registry::mode
};

// A service's connection as a stop reaches it; both calls run on the connection's own context.
class Connection {
 public:
  // Stop after what you are doing: close now if idle, else after the answer in progress.
  virtual void StopWhenDone() = 0;
  // Close now, whatever you are doing.
  virtual void CloseNow() = 0;

 protected:
  ~Connection() = default;

 private:
  friend class Registry;
  RegistryPart* part_ = nullptr;
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
};

// The open connections of one service, in one list per context of the loop.
class Registry {
 public:
  explicit Registry(Loop& loop);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // On the thread of c's context (ex): enters c. False once StopAll has reached that context: c
  // must then end at once.
  bool Add(Connection& c, const asio::any_io_executor& ex);
  // On the same thread: c leaves.
  void Remove(Connection& c);

  // Tells every connection StopWhenDone, on its own context, and keeps telling those that are
  // added later; returns once every context has done so.
  awaitable<void> StopAll();
  // Tells every connection CloseNow, and closes those added later at once.
  awaitable<void> CloseAll();

  // The connection after c in its context's list.
  static Connection* Next(const Connection& c) { return c.next_; }

 private:
  enum mode : int { kServing, kStopping, kClosing };
  awaitable<void> tellAll(mode m);

  PerContext<RegistryPart> parts_;
};

// A Connection's entry in a Registry for as long as it lives. False when it was refused: the
// service is stopping, and the connection ends at once.
class Registration {
 public:
  Registration(Registry& r, Connection& c, const asio::any_io_executor& ex) : r_(r), c_(c), in_(r.Add(c, ex)) {}
  ~Registration() {
    if (in_) r_.Remove(c_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  explicit operator bool() const { return in_; }

 private:
  Registry& r_;
  Connection& c_;
  const bool in_;
};

class Service {
 public:
  // lastResort begins the line logged when a connection ends by an exception, which only memory
  // running out brings about ("policy: connection handler: "); it must outlive the Service.
  Service(Loop& loop, const char* lastResort, AcceptOptions opts);
  // Waits (blocking) until no connection of this service runs any more: a check that outlived
  // Stop's deadline holds its connection until the check returns. Never on an I/O thread.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Takes the opened listener; Addr is its bound address from now on. From the owner's thread,
  // before Serve and Stop. Ignored once Stop has begun (the listener is closed).
  void Listen(Listener listener);
  // Accepts on listener from now on, in place of the one Listen (or an earlier Relisten) gave:
  // what is queued on the old one is still accepted, then it is closed (AcceptLoop::Replace).
  // Addr is the new bound address once this returns. After Stop has begun, listener is closed.
  awaitable<void> Relisten(Listener listener);
  // Changes the limit of connections held at once, for a service made with one.
  awaitable<void> SetSlots(size_t slots) { return accept_.SetSlots(slots); }
  // The bound address, "" before Listen.
  std::string Addr() const EXCLUDES(addrMu_);
  bool Listening() const { return listening_; }
  // Stop has begun.
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Accepts until Stop: every connection runs serve on the next context of the loop, as a
  // coroutine of its own. No error after Stop, else the accept failure (the system's text).
  awaitable<Status> Serve(std::function<awaitable<void>(Accepted)> serve);
  // See above. "context deadline exceeded" (Is ErrDeadlineExceeded) when the deadline passed
  // before every connection had ended.
  awaitable<Status> Stop(Deadline deadline);

  Registry& Connections() { return registry_; }
  // Entered around the step after a check (counting and reporting it); closed by Stop.
  Gate& AfterCheck() { return afterCheck_; }

 private:
  void start(Accepted a, const std::function<awaitable<void>(Accepted)>& serve);

  Loop& loop_;
  const char* const lastResort_;
  AcceptLoop accept_;
  Registry registry_;
  Gate connections_;  // every connection, from its accept to the end of its coroutine
  // The connections the loop's contexts have room for, counted when reserving ahead (the accept
  // loop's only).
  static constexpr uint64_t kDescriptorBlock = 256;
  uint64_t reservedFor_ = 0;
  Gate afterCheck_;
  mutable Mutex addrMu_;
  std::string addr_ GUARDED_BY(addrMu_);
  bool listening_ = false;
  std::atomic<bool> stopping_{false};
};

}  // namespace korvo::net
