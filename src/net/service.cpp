// The service shape: starting connections, the registry's lists, and the order of a stop.
#include "net/service.h"

#include <algorithm>
#include <exception>

#include "base/log.h"

namespace korvo::net {

Registry::Registry(Loop& loop)
    : parts_(loop.Executors(), [](const asio::any_io_executor&, size_t) { return std::make_unique<RegistryPart>(); }) {}

bool Registry::Add(Connection& c, const asio::any_io_executor& ex) {
  RegistryPart* p = &parts_.Mine(ex);
  if (p->mode != kServing) return false;
  c.part_ = p;
  c.prev_ = nullptr;
  c.next_ = p->head;
  if (p->head) p->head->prev_ = &c;
  p->head = &c;
  return true;
}

void Registry::Remove(Connection& c) {
  RegistryPart* p = c.part_;
  if (!p) return;
  if (c.prev_) c.prev_->next_ = c.next_;
  else p->head = c.next_;
  if (c.next_) c.next_->prev_ = c.prev_;
  c.part_ = nullptr;
  c.prev_ = c.next_ = nullptr;
}

awaitable<void> Registry::StopAll() { return tellAll(kStopping); }
awaitable<void> Registry::CloseAll() { return tellAll(kClosing); }

namespace {

// On p's context. (A function rather than a lambda: g++ 12 destroys a coroutine lambda's captures
// twice.)
awaitable<void> tell(RegistryPart& p, int m, bool stop) {
  p.mode = std::max(p.mode, m);
  // Neither call ends a connection here (its coroutine resumes later), but take the next one
  // first all the same.
  for (Connection* c = p.head; c != nullptr;) {
    Connection* next = Registry::Next(*c);
    if (stop) c->StopWhenDone();
    else c->CloseNow();
    c = next;
  }
  co_return;
}

}  // namespace

awaitable<void> Registry::tellAll(mode m) {
  for (size_t i = 0; i < parts_.Size(); ++i)
    co_await asio::co_spawn(parts_.ExecutorOf(i), tell(parts_[i], m, m == kStopping), use_awaitable);
}

Service::Service(Loop& loop, const char* lastResort, AcceptOptions opts)
    : loop_(loop), lastResort_(lastResort), accept_(loop.Executor(), std::move(opts)), registry_(loop) {}

Service::~Service() { connections_.WaitEmpty(); }

void Service::Listen(Listener listener) {
  if (Stopping()) return;
  {
    MutexLock lock(addrMu_);
    addr_ = listener.Bound();
  }
  listening_ = true;
  accept_.Adopt(std::move(listener));
}

awaitable<void> Service::Relisten(Listener listener) {
  if (Stopping()) co_return;  // closed here
  std::string bound = listener.Bound();
  co_await accept_.Replace(std::move(listener));
  MutexLock lock(addrMu_);
  addr_ = std::move(bound);
}

std::string Service::Addr() const {
  MutexLock lock(addrMu_);
  return addr_;
}

awaitable<Status> Service::Serve(std::function<awaitable<void>(Accepted)> serve) {
  co_return co_await asio::co_spawn(
      loop_.Executor(), accept_.Run([this, &serve](Accepted a) { start(std::move(a), serve); }), use_awaitable);
}

void Service::start(Accepted a, const std::function<awaitable<void>(Accepted)>& serve) {
  if (!connections_.TryEnter()) return;  // stopping: closed unread
  // Beyond half a block of connections per context, a flood finds the states of their sockets
  // made in blocks ahead of it (see Loop::ReserveDescriptors), half a block before they are
  // needed. Connections are dealt out in turn, so each context holds about its share.
  const uint64_t ahead = kDescriptorBlock * loop_.Size() / 2;
  if (const uint64_t inside = connections_.Inside(); inside >= ahead && inside + ahead >= reservedFor_) {
    reservedFor_ = std::max(reservedFor_, inside) + kDescriptorBlock * loop_.Size();
    loop_.ReserveDescriptors(kDescriptorBlock);
  }
  try {
    // The next of the loop's contexts, each run by one thread: nothing of one connection ever
    // runs at the same time as another part of it.
    asio::co_spawn(loop_.Next(), serve(std::move(a)), [this](std::exception_ptr e) {
      if (e) {
        // Only when memory runs out: the connection ends, the service goes on. Nothing here
        // allocates.
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          LogRaw(lastResort_, x.what());
        } catch (...) {
          LogRaw(lastResort_, "a connection ended by an unknown exception");
        }
      }
      connections_.Leave();
    });
  } catch (const std::exception& x) {
    LogRaw(lastResort_, x.what());
    connections_.Leave();
  }
}

awaitable<Status> Service::Stop(Deadline deadline) {
  stopping_.store(true, std::memory_order_release);
  co_await accept_.Stop();
  co_await registry_.StopAll();
  const bool inTime = co_await connections_.Close(deadline);
  // From here on nothing is counted or reported; a check in that step finishes it first.
  co_await afterCheck_.Close(Deadline{});
  if (!inTime) {
    co_await registry_.CloseAll();
    co_return Fail(WithCause("context deadline exceeded", ErrDeadlineExceeded()));
  }
  co_return Status{};
}

}  // namespace korvo::net
