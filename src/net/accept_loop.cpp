// The accept loop: accept, wait for a slot, hand over; the pause after running out of descriptors.
#include "net/accept_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/redirect_error.hpp>

namespace korvo::net {

using error_code = boost::system::error_code;
using descriptor = asio::posix::stream_descriptor;

// Everything the loop and its slots share. Touched on the loop's context only, but for held and
// atLimit, which a connection giving its slot back reads and writes from its own thread.
struct Slot::state {
  state(asio::any_io_executor e, AcceptOptions o)
      : ex(e), opts(std::move(o)), slots(opts.Slots), pause(e), slotFreed(e), ended(e) {}

  asio::any_io_executor ex;
  const AcceptOptions opts;
  size_t slots;  // the limit now (opts.Slots until SetSlots)
  Listener listener;
  std::optional<Listener> next;  // Replace's, taken once listener has nothing queued
  std::optional<descriptor> sd;  // the listener as the loop waits on it, while Run runs
  asio::steady_timer pause;      // after running out of descriptors
  asio::steady_timer slotFreed;  // cancelled when a slot comes free while the loop waits for one
  asio::steady_timer ended;      // cancelled when Run returns, for Stop
  ConditionLog pauseLog;
  bool stopping = false;
  bool running = false;
  std::atomic<size_t> held{0};
  // The loop waits for a slot. Stored before the loop looks at held again and read by a release
  // after it lowered held (both sequentially consistent), so that either the loop sees the slot
  // free or the release sees the loop waiting.
  std::atomic<bool> atLimit{false};
};

void Slot::release() {
  if (!state_) return;
  auto st = std::move(state_);
  st->held.fetch_sub(1);
  if (st->opts.SlotsChanged) st->opts.SlotsChanged(-1);
  if (st->atLimit.load()) asio::post(st->ex, [st] { st->slotFreed.cancel(); });
}

Accepted::~Accepted() {
  if (fd >= 0) ::close(fd);
}

AcceptLoop::AcceptLoop(asio::any_io_executor ex, AcceptOptions opts)
    : state_(std::make_shared<Slot::state>(std::move(ex), std::move(opts))) {}

void AcceptLoop::Adopt(Listener listener) { state_->listener = std::move(listener); }

namespace {

auto noThrow(error_code& ec) { return asio::redirect_error(use_awaitable, ec); }

bool outOfResources(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// A connection that failed before it was accepted, or an interrupted call: nothing is wrong with
// the listener. (For TCP, Linux also passes on a pending connection's network errors.)
bool passOver(int e) {
  switch (e) {
    case ECONNABORTED: case EINTR: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

awaitable<Status> AcceptLoop::Run(std::function<void(Accepted)> start) {
  auto st = state_;
  if (st->stopping || st->running || !st->listener.IsOpen()) co_return Status{};
  st->running = true;
  Status ended;
  try {
    st->sd.emplace(st->ex, st->listener.Fd());
    int fd = st->listener.Fd();
    // The listener is non-blocking: accept takes what is queued, and once nothing is, the loop
    // waits for the next connection. Stop and Replace cut every wait short (on this context, so
    // they cannot fall between the look at stopping or next and the start of a wait).
    while (!st->stopping) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        const int e = errno;
        error_code ec;
        if ((e == EAGAIN || e == EWOULDBLOCK) && st->next) {
          // Nothing is queued on the old listener any more: from here on, the new one.
          st->sd->release();
          st->sd.reset();
          Listener old = std::exchange(st->listener, std::move(*st->next));
          st->next.reset();
          old.Close();
          st->sd.emplace(st->ex, st->listener.Fd());
          fd = st->listener.Fd();
        } else if (e == EAGAIN || e == EWOULDBLOCK) {
          co_await st->sd->async_wait(descriptor::wait_read, noThrow(ec));
        } else if (outOfResources(e)) {
          if (st->opts.Paused && st->pauseLog.Allow()) st->opts.Paused(e);
          st->pause.expires_after(kPause);
          co_await st->pause.async_wait(noThrow(ec));
        } else if (!passOver(e)) {
          if (!st->stopping) ended = Fail(Error(ErrnoText(e)));
          break;
        }
        continue;
      }
      if (st->opts.Slots > 0 && !co_await takeSlot()) {
        ::close(c);  // stopped: closed unread
        break;
      }
      start(Accepted(c, st->opts.Slots > 0 ? Slot(st) : Slot(), st->listener.Family()));
    }
  } catch (const std::exception& e) {
    // Only when memory runs out.
    ended = Fail(Errorf("accept loop: {}", e.what()));
  }
  if (st->sd) {
    st->sd->release();  // the descriptor stays the listener's, closed by Stop
    st->sd.reset();
  }
  st->running = false;
  st->ended.cancel();
  co_return ended;
}

awaitable<bool> AcceptLoop::takeSlot() {
  auto& st = *state_;
  bool waited = false;
  for (;;) {
    if (st.stopping) co_return false;
    if (st.held.load() < st.slots) {
      st.held.fetch_add(1);  // only the loop takes slots
      if (st.opts.SlotsChanged) st.opts.SlotsChanged(+1);
      co_return true;
    }
    if (!waited) {
      waited = true;
      if (st.opts.Waited) st.opts.Waited();
    }
    st.atLimit.store(true);
    if (st.held.load() >= st.slots) {
      st.slotFreed.expires_at(asio::steady_timer::time_point::max());
      error_code ec;
      co_await st.slotFreed.async_wait(noThrow(ec));
    }
    st.atLimit.store(false);
  }
}

// On the loop's context. (A function rather than a lambda: g++ 12 destroys a coroutine lambda's
// captures twice.)
awaitable<void> AcceptLoop::stopOnContext(std::shared_ptr<Slot::state> st) {
  st->stopping = true;
  error_code ignored;
  if (st->sd) st->sd->cancel(ignored);
  st->pause.cancel();
  st->slotFreed.cancel();
  while (st->running) {
    st->ended.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    co_await st->ended.async_wait(noThrow(ec));
  }
  st->listener.Close();
  st->next.reset();
}

awaitable<void> AcceptLoop::Stop() { co_await asio::co_spawn(state_->ex, stopOnContext(state_), use_awaitable); }

awaitable<void> AcceptLoop::replaceOnContext(std::shared_ptr<Slot::state> st, Listener next) {
  if (st->stopping) co_return;  // next closes here
  if (!st->running) {
    // Not accepting (before Run, or after it failed): nothing is in flight on the old one.
    st->listener = std::move(next);
    co_return;
  }
  st->next.emplace(std::move(next));
  error_code ignored;
  if (st->sd) st->sd->cancel(ignored);
}

awaitable<void> AcceptLoop::Replace(Listener next) {
  co_await asio::co_spawn(state_->ex, replaceOnContext(state_, std::move(next)), use_awaitable);
}

awaitable<void> AcceptLoop::setSlotsOnContext(std::shared_ptr<Slot::state> st, size_t slots) {
  if (st->opts.Slots == 0 || slots == 0) co_return;
  st->slots = slots;
  st->slotFreed.cancel();  // a loop waiting for a slot looks again
}

awaitable<void> AcceptLoop::SetSlots(size_t slots) {
  co_await asio::co_spawn(state_->ex, setSlotsOnContext(state_, slots), use_awaitable);
}

}  // namespace korvo::net
