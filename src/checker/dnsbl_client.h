// The DNSBL client: asks a DNS blocklist whether an IP address or a domain is listed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "base/deadline.h"
#include "base/error.h"
#include "net/asio.h"
#include "net/resolver.h"
#include "urlutil/ipaddr.h"

namespace korvo::checker {

struct DNSBLAnswer {
  bool listed = false;
  std::string reason;  // set only when listed
};

// Thread-safe: lookups may be awaited from any number of coroutines at once. Names are resolved
// by the agent's one Resolver (net/resolver.h: the hosts file, then DNS); query names are never
// extended with the local search domains. No answer is cached here.
//
// Errors: "lookup <name>: <resolver error>" for server failures, refusals and malformed names;
// a passed deadline (the caller's, or 2 seconds) wraps ErrDeadlineExceeded.
class DNSBLClient {
 public:
  // resolver must outlive the client. listed: the answers that mean listed (127.0.0.2 when
  // empty).
  DNSBLClient(net::Resolver& resolver, std::string zone, std::vector<urlutil::IPv4Range> listed = {});
  ~DNSBLClient();
  DNSBLClient(const DNSBLClient&) = delete;
  DNSBLClient& operator=(const DNSBLClient&) = delete;

  // Listed when the query name under the zone resolves to an address within one of the listed
  // ranges (by default exactly 127.0.0.2); reason "IP %s listed in %s". An empty text or one that is not an IP address is
  // not listed and sends no query. IPv4 and IPv4-mapped addresses are asked as reversed octets,
  // other IPv6 addresses as 32 reversed nibbles.
  net::awaitable<StatusOr<DNSBLAnswer>> LookupIP(Deadline deadline, std::string address) const;

  // As LookupIP for "<domain>.<zone>", the domain lower-cased without one trailing dot; reason
  // "domain %s listed in %s" with the domain as given.
  net::awaitable<StatusOr<DNSBLAnswer>> LookupDomain(Deadline deadline, std::string domain) const;

  // The query names, for tests. QueryNameForIP gives "" for a text that is not an IP address.
  std::string QueryNameForIP(std::string_view address) const;
  std::string QueryNameForDomain(std::string_view domain) const;

  const std::string& Zone() const { return zone_; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  // Resolves name to its IPv4 addresses (hosts file, then one A question to DNS, as an absolute
  // name) under the earlier of the caller's deadline and the client's timeout: true when an
  // address is within a listed range, false when there is none or the name does not exist, else the
  // resolver's error.
  net::awaitable<StatusOr<bool>> resolveListed(Deadline deadline, std::string name) const;

  net::Resolver& resolver_;
  std::string zone_;
  std::vector<urlutil::IPv4Range> listed_;
  std::chrono::nanoseconds timeout_ = std::chrono::seconds(2);
};

std::unique_ptr<DNSBLClient> NewDNSBLClient(net::Resolver& resolver, std::string zone,
                                            std::vector<urlutil::IPv4Range> listed = {});

}  // namespace korvo::checker
