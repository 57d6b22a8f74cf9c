#include "checker/dnsbl_client.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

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

// The hosts file, read again only when it changed (another file, size or modification time),
// instead of at every lookup. Per name, the first IPv4 and the first IPv6 entry count, as in
// the resolver's own reading of the file.
class HostsFile {
 public:
  struct Entry {
    bool listed = false;  // one of the counted addresses reads "127.0.0.2"
  };

  std::optional<Entry> Find(const std::string& name) {
    struct stat st{};
    std::lock_guard lock(mu_);
    if (::stat(kPath, &st) != 0) {
      names_.clear();
      loaded_ = false;
      return std::nullopt;
    }
    if (!loaded_ || st.st_dev != dev_ || st.st_ino != ino_ || st.st_size != size_ ||
        st.st_mtim.tv_sec != mtime_.tv_sec || st.st_mtim.tv_nsec != mtime_.tv_nsec) {
      load();
      loaded_ = true;
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      size_ = st.st_size;
      mtime_ = st.st_mtim;
    }
    auto it = names_.find(text::ToLower(name));
    if (it == names_.end()) return std::nullopt;
    return Entry{it->second.v4Listed || it->second.v6Listed};
  }

 private:
  static constexpr const char* kPath = "/etc/hosts";
  struct Names {
    bool haveV4 = false, v4Listed = false, haveV6 = false, v6Listed = false;
  };

  void load() {
    names_.clear();
    std::ifstream in(kPath);
    std::string line;
    while (std::getline(in, line)) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string addr, name;
      if (!(words >> addr)) continue;
      urlutil::IPAddr ip;
      bool v4 = false;
      if (in_addr a4{}; ::inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
        v4 = true;
        ip.bytes[10] = ip.bytes[11] = 0xff;
        std::memcpy(ip.bytes.data() + 12, &a4, 4);
      } else if (in6_addr a6{}; ::inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
        std::memcpy(ip.bytes.data(), &a6, 16);
      } else {
        continue;
      }
      const bool listed = urlutil::FormatIP(ip) == "127.0.0.2";
      while (words >> name) {
        Names& n = names_[text::ToLower(name)];
        if (v4 && !n.haveV4) {
          n.haveV4 = true;
          n.v4Listed = listed;
        } else if (!v4 && !n.haveV6) {
          n.haveV6 = true;
          n.v6Listed = listed;
        }
      }
    }
  }

  std::mutex mu_;
  bool loaded_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = 0;
  timespec mtime_{};
  std::unordered_map<std::string, Names> names_;
};

HostsFile& hostsFile() {
  static HostsFile* h = new HostsFile;  // process-wide, never destroyed
  return *h;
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
  // again.
  char dnsOnly[] = "b";
  // Sockets stay open between queries, instead of one socket per question.
  opts.flags = ARES_FLAG_STAYOPEN;
  opts.lookups = dnsOnly;
  auto c = std::make_unique<Channel>();
  int rc = ares_init_options(&c->ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_FLAGS);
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

  // The hosts file first, as the system's usual host lookup does.
  if (auto entry = hostsFile().Find(name)) return entry->listed;

  auto channel = acquire();
  if (!channel) return Fail(channel.error());
  ares_channel ch = (*channel)->ch;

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
