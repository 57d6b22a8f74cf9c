// The DNSBL client: asks a DNS blocklist whether an IP address or a domain is listed.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"

namespace korvo::checker {

struct DNSBLOptions {
  // "host:port" list of DNS servers used instead of the system's resolver configuration.
  // Empty in production; tests point it at their own server.
  std::string servers{};
};

struct DNSBLAnswer {
  bool listed = false;
  std::string reason;  // set only when listed
};

// Thread-safe. Each lookup has a resolver of its own for its duration, made with the system's
// configuration (resolv.conf, hosts file) unless servers are given; resolvers are kept between
// lookups for up to 30 seconds, so that a lookup does not read the configuration and open a
// socket each time, and a changed configuration is in use within that time. Query names are
// never extended with the local search domains. No answer is cached here.
//
// Errors: "lookup <name>: <resolver error>" for server failures, refusals and malformed names;
// a passed deadline (the caller's, or 2 seconds) wraps ErrDeadlineExceeded.
class DNSBLClient {
 public:
  explicit DNSBLClient(std::string zone, DNSBLOptions options = {});
  ~DNSBLClient();
  DNSBLClient(const DNSBLClient&) = delete;
  DNSBLClient& operator=(const DNSBLClient&) = delete;

  // Listed when the query name under the zone resolves to an address whose text is exactly
  // "127.0.0.2"; reason "IP %s listed in %s". An empty text or one that is not an IP address is
  // not listed and sends no query. IPv4 and IPv4-mapped addresses are asked as reversed octets,
  // other IPv6 addresses as 32 reversed nibbles.
  Result<DNSBLAnswer> LookupIP(Deadline deadline, std::string_view address) const;

  // As LookupIP for "<domain>.<zone>", the domain lower-cased without one trailing dot; reason
  // "domain %s listed in %s" with the domain as given.
  Result<DNSBLAnswer> LookupDomain(Deadline deadline, std::string_view domain) const;

  // The query names, for tests. QueryNameForIP gives "" for a text that is not an IP address.
  std::string QueryNameForIP(std::string_view address) const;
  std::string QueryNameForDomain(std::string_view domain) const;

  const std::string& Zone() const { return zone_; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  // Resolves name (hosts file, then DNS as an absolute name) under the earlier of the caller's
  // deadline and the client's timeout: true when an address reads "127.0.0.2", false when there
  // is none or the name does not exist, else the resolver's error.
  Result<bool> resolveListed(Deadline deadline, const std::string& name) const;

  struct Channel;
  Result<std::unique_ptr<Channel>> acquire() const;
  void release(std::unique_ptr<Channel> ch) const;

  std::string zone_;
  std::chrono::nanoseconds timeout_ = std::chrono::seconds(2);
  DNSBLOptions options_;
  mutable std::mutex poolMu_;
  mutable std::vector<std::unique_ptr<Channel>> pool_;  // idle resolvers, newest last
};

std::unique_ptr<DNSBLClient> NewDNSBLClient(std::string zone, DNSBLOptions options = {});

}  // namespace korvo::checker
