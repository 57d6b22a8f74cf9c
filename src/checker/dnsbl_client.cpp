#include "checker/dnsbl_client.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "httpclient/resolve.h"
#include "urlutil/ipaddr.h"

namespace korvo::checker {
namespace {

struct QueryState {
  bool done = false;
  int status = ARES_SUCCESS;
  bool listed = false;
};

void onAddresses(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* st = static_cast<QueryState*>(arg);
  st->done = true;
  st->status = status;
  if (status == ARES_SUCCESS && res != nullptr) {
    for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
      urlutil::IPAddr a;
      if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
        a.bytes[10] = a.bytes[11] = 0xff;
        std::memcpy(a.bytes.data() + 12, &sin->sin_addr, 4);
      } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6)) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
        std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
      } else {
        continue;
      }
      if (urlutil::FormatIP(a) == "127.0.0.2") st->listed = true;
    }
  }
  if (res != nullptr) ares_freeaddrinfo(res);
}

std::string resolverError(const std::string& name, int status) {
  // This resolver reports a server failure (SERVFAIL, REFUSED) as a refused connection.
  const char* why = status == ARES_ECONNREFUSED ? "server failure or refused query" : ares_strerror(status);
  return fmt::format("lookup {}: {}", name, why);
}

}  // namespace

// How long an idle resolver is kept, and how many.
constexpr auto kChannelLife = std::chrono::seconds(30);
constexpr size_t kMaxIdleChannels = 64;

struct DNSBLClient::Channel {
  ares_channel ch = nullptr;
  std::chrono::steady_clock::time_point made = std::chrono::steady_clock::now();
  ~Channel() {
    if (ch != nullptr) ares_destroy(ch);
  }
};

DNSBLClient::DNSBLClient(std::string zone, DNSBLOptions options) : zone_(std::move(zone)), options_(std::move(options)) {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

DNSBLClient::~DNSBLClient() = default;

Result<std::unique_ptr<DNSBLClient::Channel>> DNSBLClient::acquire() const {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(poolMu_);
    while (!pool_.empty()) {
      auto c = std::move(pool_.back());
      pool_.pop_back();
      if (now - c->made < kChannelLife) return c;
      // The newest is too old, so are the others.
      pool_.clear();
    }
  }
  // The resolver's own time-outs (seconds, several tries) would outlast the client's time-out;
  // each try gets a third of it so that a lost datagram is retried in time. The caller's
  // deadline, when earlier, is kept by the event loop.
  ares_options opts{};
  opts.timeout = int(std::max<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count() / 3, 50));
  opts.tries = 3;
  // The hosts file is read before DNS is asked (resolveListed); the resolver need not read it
  // once more.
  char dnsOnly[] = "b";
  opts.lookups = dnsOnly;
  auto c = std::make_unique<Channel>();
  int rc = ares_init_options(&c->ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS);
  if (rc != ARES_SUCCESS) {
    c->ch = nullptr;
    return Fail(Error(fmt::format("dns resolver: {}", ares_strerror(rc))));
  }
  if (!options_.servers.empty()) {
    rc = ares_set_servers_ports_csv(c->ch, options_.servers.c_str());
    if (rc != ARES_SUCCESS) return Fail(Error(fmt::format("dns resolver: {}", ares_strerror(rc))));
  }
  return c;
}

void DNSBLClient::release(std::unique_ptr<Channel> c) const {
  std::lock_guard lock(poolMu_);
  if (pool_.size() < kMaxIdleChannels) pool_.push_back(std::move(c));
}

std::string DNSBLClient::QueryNameForIP(std::string_view address) const {
  auto ip = urlutil::ParseIP(address);
  if (!ip) return "";
  if (ip->IsV4Mapped()) {
    auto o = ip->V4();
    return fmt::format("{}.{}.{}.{}.{}", o[3], o[2], o[1], o[0], zone_);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(64 + 1 + zone_.size());
  for (int i = 15; i >= 0; --i) {
    name += kHex[ip->bytes[i] & 15];
    name += '.';
    name += kHex[ip->bytes[i] >> 4];
    name += '.';
  }
  return name + zone_;
}

std::string DNSBLClient::QueryNameForDomain(std::string_view domain) const {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  return text::ToLower(domain) + "." + zone_;
}

Result<DNSBLAnswer> DNSBLClient::LookupIP(Deadline deadline, std::string_view address) const {
  if (address.empty()) return DNSBLAnswer{};
  std::string name = QueryNameForIP(address);
  if (name.empty()) return DNSBLAnswer{};
  auto listed = resolveListed(deadline, name);
  if (!listed) return Fail(listed.error());
  if (!*listed) return DNSBLAnswer{};
  return DNSBLAnswer{true, fmt::format("IP {} listed in {}", address, zone_)};
}

Result<DNSBLAnswer> DNSBLClient::LookupDomain(Deadline deadline, std::string_view domain) const {
  if (domain.empty()) return DNSBLAnswer{};
  auto listed = resolveListed(deadline, QueryNameForDomain(domain));
  if (!listed) return Fail(listed.error());
  if (!*listed) return DNSBLAnswer{};
  return DNSBLAnswer{true, fmt::format("domain {} listed in {}", domain, zone_)};
}

Result<bool> DNSBLClient::resolveListed(Deadline callerDeadline, const std::string& name) const {
  Deadline deadline = callerDeadline.Min(Deadline::After(timeout_));
  auto deadlineError = [&] { return Fail(Wrap(fmt::format("lookup {}", name), ErrDeadlineExceeded())); };
  auto remainingMs = [&] { return std::chrono::ceil<std::chrono::milliseconds>(deadline.Remaining()).count(); };
  if (remainingMs() <= 0) return deadlineError();

  auto channel = acquire();
  if (!channel) return Fail(channel.error());
  ares_channel ch = (*channel)->ch;

  // The hosts file first, as the system's usual host lookup does.
  bool inHosts = false, hostsListed = false;
  for (int family : {AF_INET, AF_INET6}) {
    hostent* he = nullptr;
    if (ares_gethostbyname_file(ch, name.c_str(), family, &he) != ARES_SUCCESS || he == nullptr) continue;
    inHosts = true;
    for (char** a = he->h_addr_list; *a != nullptr; ++a) {
      urlutil::IPAddr ip;
      if (family == AF_INET) {
        ip.bytes[10] = ip.bytes[11] = 0xff;
        std::memcpy(ip.bytes.data() + 12, *a, 4);
      } else {
        std::memcpy(ip.bytes.data(), *a, 16);
      }
      if (urlutil::FormatIP(ip) == "127.0.0.2") hostsListed = true;
    }
    ares_free_hostent(he);
  }
  if (inHosts) {
    release(std::move(*channel));
    return hostsListed;
  }

  // DNS is asked for the name as an absolute name: a blocklist answer must come from the zone
  // itself, never from a local search domain the resolver would append after a "not found".
  QueryState st;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  std::string absolute = name.ends_with('.') ? name : name + ".";
  ares_getaddrinfo(ch, absolute.c_str(), nullptr, &hints, onAddresses, &st);

  bool timedOut = !httpclient::RunAres(ch, st.done, deadline);
  if (timedOut) ares_cancel(ch);  // runs the callback with ARES_ECANCELLED
  release(std::move(*channel));

  if (timedOut) return deadlineError();
  switch (st.status) {
    case ARES_SUCCESS: return st.listed;
    case ARES_ENOTFOUND:
    case ARES_ENODATA: return false;  // the name does not exist, or has no addresses
    default: return Fail(Error(resolverError(name, st.status)));
  }
}

std::unique_ptr<DNSBLClient> NewDNSBLClient(std::string zone, DNSBLOptions options) {
  return std::make_unique<DNSBLClient>(std::move(zone), std::move(options));
}

}  // namespace korvo::checker
