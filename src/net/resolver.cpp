// Host name lookups: the hosts file, then c-ares on the loop, one channel per context.
#include "net/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "net/hosts_file.h"

namespace korvo::net {
namespace {

using error_code = boost::system::error_code;

// A socket of the channel, watched by the loop. The descriptor is c-ares's: it is released, never
// closed, when c-ares says it is done with it.
struct Watch {
  Watch(asio::any_io_executor ex, int fd) : fd(fd), sd(ex, fd) {}
  int fd;
  asio::posix::stream_descriptor sd;
  bool read = false, write = false;             // what c-ares wants to hear about
  bool readArmed = false, writeArmed = false;   // a wait is pending
  bool open = true;
};

std::vector<urlutil::IPAddr> addressesOf(const ares_addrinfo* res) {
  std::vector<urlutil::IPAddr> out;
  if (res == nullptr) return out;
  for (const ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
    urlutil::IPAddr a;
    if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
      a = urlutil::IPAddr::FromV4(&reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr);
    } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6)) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace

// A c-ares channel and what the loop watches for it. Owned by its lane, always through a shared
// pointer: the handlers of its timer and socket waits hold only a weak one, so a handler that was
// queued already when its channel went (retired and let go, or the resolver destroyed) finds it
// gone and does nothing.
struct Resolver::Channel : std::enable_shared_from_this<Channel> {
  Channel(Resolver* owner, Lane* lane);
  ~Channel() {
    destroying = true;
    timer.cancel();
    // Ends every question still open (their callbacks run now) and closes the sockets, which
    // releases their watches.
    if (ch != nullptr) ares_destroy(ch);
    for (auto& [fd, w] : watches) {
      w->open = false;
      w->sd.release();
    }
  }

  Resolver* owner;
  Lane* lane;
  ares_channel ch = nullptr;
  std::chrono::steady_clock::time_point made = std::chrono::steady_clock::now();
  size_t pending = 0;  // questions asked and not yet answered
  bool retired = false;
  bool destroying = false;
  std::unordered_map<int, std::shared_ptr<Watch>> watches;
  asio::steady_timer timer;
};

// One context's part of the resolver, touched only by that context's thread: the channel new
// questions go to and the retired channels that still have questions open.
struct Resolver::Lane {
  explicit Lane(asio::any_io_executor ex) : ex(std::move(ex)) {}
  asio::any_io_executor ex;
  std::shared_ptr<Channel> current;
  std::vector<std::shared_ptr<Channel>> retired;
};

Resolver::Channel::Channel(Resolver* owner, Lane* lane) : owner(owner), lane(lane), timer(lane->ex) {}

namespace {

// One question. Its callback runs only inside a call into its channel (ares_process_fd, or
// ares_destroy in the channel's destructor), so the channel is alive whenever it is read here.
struct Query {
  std::shared_ptr<OneShot<HostAnswer>> done;
  Resolver::Channel* channel;
  std::shared_ptr<std::atomic<size_t>> open;
};

}  // namespace

Resolver::Resolver(const std::vector<asio::any_io_executor>& executors, ResolverOptions opts)
    : opts_(std::move(opts)),
      lanes_(executors, [](const asio::any_io_executor& ex, size_t) { return std::make_unique<Lane>(ex); }),
      open_(std::make_shared<std::atomic<size_t>>(0)) {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

Resolver::~Resolver() {
  for (size_t i = 0; i < lanes_.Size(); ++i) {
    lanes_[i].retired.clear();
    lanes_[i].current.reset();
  }
}

size_t Resolver::Open() const { return open_->load(); }

std::string Resolver::StatusText(int status) {
  // c-ares reports a server failure (SERVFAIL, REFUSED) as a refused connection.
  if (status == ARES_ECONNREFUSED) return "server failure or refused query";
  return ares_strerror(status);
}

awaitable<HostAnswer> Resolver::Lookup(std::string name, Deadline deadline, bool absolute, Family family) {
  std::string_view bare = name;
  if (bare.ends_with('.')) bare.remove_suffix(1);
  if (auto listed = HostsFile::System().Find(bare)) {
    // A name the file gives no address of the family asked is asked of DNS, as the system's own
    // lookup of one family does.
    if (family == Family::kIPv4) std::erase_if(*listed, [](const urlutil::IPAddr& a) { return !a.is4; });
    if (!listed->empty()) co_return HostAnswer{HostAnswer::Outcome::kFound, 0, std::move(*listed)};
  }
  if (deadline.Expired()) co_return HostAnswer{HostAnswer::Outcome::kTimedOut, 0, {}};

  auto done = std::make_shared<OneShot<HostAnswer>>();
  if (absolute && !name.ends_with('.')) name += '.';
  const auto ex = co_await asio::this_coro::executor;
  Lane& lane = lanes_.Mine(ex);
  asio::post(lane.ex, [this, &lane, done, name = std::move(name), family] { start(lane, done, name, family); });
  asio::steady_timer timer(ex);
  if (deadline.IsSet()) {
    timer.expires_at(deadline.When());
    timer.async_wait([done](error_code ec) {
      if (!ec) done->Set(HostAnswer{HostAnswer::Outcome::kTimedOut, 0, {}});
    });
  }
  HostAnswer answer = co_await done->Wait();
  timer.cancel();
  co_return answer;
}

Resolver::Channel* Resolver::channel(Lane& lane) {
  auto now = std::chrono::steady_clock::now();
  if (lane.current && now - lane.current->made < opts_.channelLife) return lane.current.get();
  if (lane.current) {
    lane.current->retired = true;
    if (lane.current->pending == 0) lane.current.reset();
    else lane.retired.push_back(std::move(lane.current));
  }
  auto c = std::make_shared<Channel>(this, &lane);
  ares_options o{};
  o.timeout = static_cast<int>(opts_.tryTimeout.count());
  o.tries = opts_.tries;
  o.flags = ARES_FLAG_STAYOPEN;  // one socket per server, kept between questions
  char dnsOnly[] = "b";          // the hosts file is read before DNS is asked (Lookup)
  o.lookups = dnsOnly;
  // c-ares is C: nothing may be thrown through its frames (memory running out would end the
  // process there), so its callbacks catch everything. A socket that cannot be watched leaves its
  // question to the retry timer and, in the end, to its time-out.
  o.sock_state_cb = [](void* data, ares_socket_t fd, int readable, int writable) noexcept {
    auto* ch = static_cast<Channel*>(data);
    try {
      ch->owner->watch(ch, fd, readable != 0, writable != 0);
    } catch (...) {
    }
  };
  o.sock_state_cb_data = c.get();
  int rc = ares_init_options(&c->ch, &o,
                             ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS | ARES_OPT_LOOKUPS | ARES_OPT_SOCK_STATE_CB);
  if (rc == ARES_SUCCESS && !opts_.servers.empty()) rc = ares_set_servers_ports_csv(c->ch, opts_.servers.c_str());
  if (rc != ARES_SUCCESS) return nullptr;
  lane.current = std::move(c);
  return lane.current.get();
}

void Resolver::start(Lane& lane, std::shared_ptr<OneShot<HostAnswer>> done, const std::string& name, Family family) {
  if (done->IsSet()) return;  // the deadline passed while the question waited for its lane
  Channel* c = channel(lane);
  if (c == nullptr) {
    done->Set(HostAnswer{HostAnswer::Outcome::kFailed, ARES_ENOMEM, {}});
    return;
  }
  ++c->pending;
  open_->fetch_add(1);
  ares_addrinfo_hints hints{};
  hints.ai_family = family == Family::kIPv4 ? AF_INET : AF_UNSPEC;
  auto* q = new Query{std::move(done), c, open_};
  ares_getaddrinfo(
      c->ch, name.c_str(), nullptr, &hints,
      [](void* arg, int status, int, ares_addrinfo* res) noexcept {
        std::unique_ptr<Query> q(static_cast<Query*>(arg));
        HostAnswer a;
        try {
          a.addresses = addressesOf(res);
        } catch (...) {
          status = ARES_ENOMEM;  // see sock_state_cb: nothing is thrown through c-ares
        }
        if (res != nullptr) ares_freeaddrinfo(res);
        if (status == ARES_SUCCESS) {
          a.outcome = a.addresses.empty() ? HostAnswer::Outcome::kNoSuchName : HostAnswer::Outcome::kFound;
        } else if (status == ARES_ENOTFOUND || status == ARES_ENODATA) {
          a.outcome = HostAnswer::Outcome::kNoSuchName;
        } else {
          a.outcome = HostAnswer::Outcome::kFailed;
          a.status = status;
        }
        try {
          q->done->Set(std::move(a));
        } catch (...) {
          // The waiter's own deadline ends its wait.
        }
        q->open->fetch_sub(1);
        Channel* c = q->channel;
        if (c->destroying) return;
        --c->pending;
        // A retired channel goes once its last question is answered, but never from inside one
        // of its own callbacks.
        if (c->retired && c->pending == 0) {
          try {
            asio::post(c->lane->ex, [owner = c->owner, lane = c->lane, gone = c->weak_from_this()] { owner->drop(*lane, gone); });
          } catch (...) {
            // Memory ran out: the retired channel stays until the resolver goes.
          }
        }
      },
      q);
  processed(c);
}

void Resolver::drop(Lane& lane, const std::weak_ptr<Channel>& c) {
  std::erase_if(lane.retired, [c = c.lock()](const std::shared_ptr<Channel>& r) { return r == c; });
}

// After c-ares has run: its next own time-out (a try that went unanswered) is due on the timer.
void Resolver::processed(Channel* c) {
  if (c->destroying) return;
  timeval tv{};
  timeval* next = ares_timeout(c->ch, nullptr, &tv);
  if (next == nullptr) {
    c->timer.cancel();
    return;
  }
  c->timer.expires_after(std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec));
  // cancel() cannot take back a handler queued already: one whose expiry came in the same pass as
  // the answer that let its channel go still runs, and must find the channel gone.
  c->timer.async_wait([this, weak = c->weak_from_this()](error_code ec) {
    auto c = weak.lock();
    if (ec || !c) return;
    ares_process_fd(c->ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    processed(c.get());
  });
}

void Resolver::watch(Channel* c, int fd, bool read, bool write) {
  auto it = c->watches.find(fd);
  if (!read && !write) {
    if (it == c->watches.end()) return;
    it->second->open = false;
    it->second->sd.release();  // pending waits end with operation_aborted
    c->watches.erase(it);
    return;
  }
  std::shared_ptr<Watch> w;
  if (it == c->watches.end()) {
    w = std::make_shared<Watch>(c->lane->ex, fd);
    c->watches.emplace(fd, w);
  } else {
    w = it->second;
  }
  w->read = read;
  w->write = write;
  auto arm = [this, c](const std::shared_ptr<Watch>& w, bool forRead) {
    auto handler = [this, weak = c->weak_from_this(), w, forRead](error_code ec) {
      (forRead ? w->readArmed : w->writeArmed) = false;
      auto c = weak.lock();
      if (ec || !w->open || !c) return;
      if (forRead ? !w->read : !w->write) return;
      ares_process_fd(c->ch, forRead ? w->fd : ARES_SOCKET_BAD, forRead ? ARES_SOCKET_BAD : w->fd);
      if (w->open) watch(c.get(), w->fd, w->read, w->write);  // the wait again, if still wanted
      processed(c.get());
    };
    (forRead ? w->readArmed : w->writeArmed) = true;
    w->sd.async_wait(forRead ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
                     std::move(handler));
  };
  if (read && !w->readArmed) arm(w, true);
  if (write && !w->writeArmed) arm(w, false);
}

}  // namespace korvo::net
