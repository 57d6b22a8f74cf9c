// The DNSBL client: query names for addresses and domains, and what a listing says.
#include "checker/dnsbl_client.h"

#include "base/text.h"
#include "urlutil/ipaddr.h"

namespace korvo::checker {

DNSBLClient::DNSBLClient(net::Resolver& resolver, std::string zone, std::vector<urlutil::IPv4Range> listed)
    : resolver_(resolver), zone_(std::move(zone)), listed_(std::move(listed)) {
  if (listed_.empty()) listed_.push_back(*urlutil::ParseIPv4Range("127.0.0.2"));
}

DNSBLClient::~DNSBLClient() = default;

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
  // Runs from the last byte to the first, low nibble before high: final bytes 00 01 start the name
  // with "1.0.0.0.".
  for (int i = 15; i >= 0; --i) {
    name += kHex[ip->bytes[i] & 15];
    name += '.';
    name += kHex[ip->bytes[i] >> 4];
    name += '.';
  }
  // The loop leaves a trailing dot, so the zone follows without another.
  return name + zone_;
}

std::string DNSBLClient::QueryNameForDomain(std::string_view domain) const {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  return text::ToLower(domain) + "." + zone_;
}

net::awaitable<StatusOr<DNSBLAnswer>> DNSBLClient::LookupIP(Deadline deadline, std::string address) const {
  if (address.empty()) co_return DNSBLAnswer{};
  std::string name = QueryNameForIP(address);
  if (name.empty()) co_return DNSBLAnswer{};
  auto listed = co_await resolveListed(deadline, std::move(name));
  if (!listed) co_return Fail(listed.error());
  if (!*listed) co_return DNSBLAnswer{};
  co_return DNSBLAnswer{true, fmt::format("IP {} listed in {}", address, zone_)};
}

net::awaitable<StatusOr<DNSBLAnswer>> DNSBLClient::LookupDomain(Deadline deadline, std::string domain) const {
  if (domain.empty()) co_return DNSBLAnswer{};
  auto listed = co_await resolveListed(deadline, QueryNameForDomain(domain));
  if (!listed) co_return Fail(listed.error());
  if (!*listed) co_return DNSBLAnswer{};
  co_return DNSBLAnswer{true, fmt::format("domain {} listed in {}", domain, zone_)};
}

net::awaitable<StatusOr<bool>> DNSBLClient::resolveListed(Deadline callerDeadline, std::string name) const {
  Deadline deadline = callerDeadline.Min(Deadline::After(timeout_));
  if (deadline.Expired()) co_return Fail(Wrap(fmt::format("lookup {}", name), ErrDeadlineExceeded()));
  // The hosts file first, as the system's usual host lookup does; DNS is asked for the name as
  // an absolute name: a blocklist answer must come from the zone itself, never from a local
  // search domain the resolver would append after a "not found". Only for A records: a listing
  // is one, and a blocklist meters its use by queries, so an AAAA question would only cost.
  net::HostAnswer a = co_await resolver_.Lookup(name, deadline, true, net::Resolver::Family::kIPv4);
  switch (a.outcome) {
    case net::HostAnswer::Outcome::kFound:
      for (const auto& ip : a.addresses)
        for (const auto& r : listed_)
          if (r.Contains(ip)) co_return true;
      co_return false;
    case net::HostAnswer::Outcome::kNoSuchName: co_return false;  // the name does not exist, or has no addresses
    case net::HostAnswer::Outcome::kTimedOut: co_return Fail(Wrap(fmt::format("lookup {}", name), ErrDeadlineExceeded()));
    case net::HostAnswer::Outcome::kFailed: break;
  }
  co_return Fail(Error(fmt::format("lookup {}: {}", name, net::Resolver::StatusText(a.status))));
}

std::unique_ptr<DNSBLClient> NewDNSBLClient(net::Resolver& resolver, std::string zone,
                                            std::vector<urlutil::IPv4Range> listed) {
  return std::make_unique<DNSBLClient>(resolver, std::move(zone), std::move(listed));
}

}  // namespace korvo::checker
