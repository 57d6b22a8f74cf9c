#include "httpclient/resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/text.h"

namespace korvo::httpclient {
namespace {

using Clock = Deadline::Clock;

constexpr auto kKeep = std::chrono::seconds(60);
constexpr size_t kMaxEntries = 64;  // the service's host, its proxy and the odd redirect target

struct Cache {
  std::mutex mu;
  std::unordered_map<std::string, std::pair<std::string, Clock::time_point>> entries;  // key -> (entry, expiry)

  std::optional<std::string> get(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = entries.find(key);
    if (it == entries.end() || Clock::now() >= it->second.second) return std::nullopt;
    return it->second.first;
  }
  void put(const std::string& key, const std::string& entry) {
    std::lock_guard lock(mu);
    auto now = Clock::now();
    if (entries.size() >= kMaxEntries) std::erase_if(entries, [&](const auto& e) { return now >= e.second.second; });
    if (entries.size() >= kMaxEntries) entries.clear();
    entries[key] = {entry, now + kKeep};
  }
};

Cache& cache() {
  static Cache c;
  return c;
}

struct Query {
  bool done = false;
  int status = ARES_SUCCESS;
  std::string addresses;  // libcurl's list form: "a.b.c.d,[v6]"
};

void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* q = static_cast<Query*>(arg);
  q->done = true;
  q->status = status;
  if (res == nullptr) return;
  char text[INET6_ADDRSTRLEN];
  for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
    bool v6 = n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6);
    if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr, text, sizeof text);
    } else if (v6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    if (!q->addresses.empty()) q->addresses += ',';
    q->addresses += v6 ? fmt::format("[{}]", text) : std::string(text);
  }
  ares_freeaddrinfo(res);
}

}  // namespace

bool IsAddressLiteral(std::string_view host) {
  unsigned char buf[sizeof(in6_addr)];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    if (auto pct = inner.find('%'); pct != std::string::npos) inner.resize(pct);  // zone id
    return inet_pton(AF_INET6, inner.c_str(), buf) == 1;
  }
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool RunAres(ares_channel ch, const bool& done, Deadline deadline) {
  while (!done) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.Remaining()).count();
    if (left <= 0) return false;
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd pfds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) pfds[n++] = {socks[i], events, 0};
    }
    timeval maxtv{time_t(left / 1000), suseconds_t((left % 1000) * 1000)};
    timeval tv{};
    timeval* next = ares_timeout(ch, &maxtv, &tv);
    int waitMs = int(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    if (::poll(pfds, n, waitMs) <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the resolver's own time-outs and retries
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      bool readable = (pfds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      bool writable = (pfds[i].revents & POLLOUT) != 0;
      if (readable || writable)
        ares_process_fd(ch, readable ? pfds[i].fd : ARES_SOCKET_BAD, writable ? pfds[i].fd : ARES_SOCKET_BAD);
    }
  }
  return true;
}

Result<std::string> ResolveForCurl(std::string_view host, long port, Deadline deadline) {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });

  std::string key = fmt::format("{}:{}", text::ToLower(host), port);
  if (auto hit = cache().get(key)) return *hit;

  const auto start = Clock::now();
  auto timedOut = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return Fail(WithCause(fmt::format("Resolving timed out after {} milliseconds", ms), ErrDeadlineExceeded()));
  };
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.Remaining()).count();
  if (left <= 0) return timedOut();

  // A lost datagram is asked again within the time that is left, not after the resolver's own
  // multi-second time-out.
  ares_options opts{};
  opts.timeout = int(std::clamp<long long>(left / 3, 50, 5000));
  opts.tries = 3;
  ares_channel ch = nullptr;
  if (ares_init_options(&ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS)
    return Fail(Errorf("Could not resolve host: {}", host));
  Query q;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  std::string name(host);
  ares_getaddrinfo(ch, name.c_str(), nullptr, &hints, onAnswer, &q);
  bool answered = RunAres(ch, q.done, deadline);
  ares_destroy(ch);  // a query still open ends here, with its callback
  if (!answered) return timedOut();
  if (q.status != ARES_SUCCESS || q.addresses.empty()) return Fail(Errorf("Could not resolve host: {}", host));
  std::string entry = fmt::format("{}:{}:{}", name, port, q.addresses);
  cache().put(key, entry);
  return entry;
}

}  // namespace korvo::httpclient
