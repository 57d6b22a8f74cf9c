// Indicators: the lookup key of an indicator, IP address text, and the ordered indicator list of
// one check. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "base/error.h"
#include "base/log_limit.h"
#include "checker/verdict.h"

namespace korvo::checker {

// The lookup key of an indicator: trimmed, lower-cased, trailing dots removed, an IP address
// replaced by its canonical text; then SHA-256 as 64 lower-case hexadecimal digits. The key is
// all that the cache and the reputation service ever see of an indicator.
std::string hashIOC(std::string_view value);

// The same key held in place, for the check's path, where a key is read from the cache far more
// often than it is kept (a common indicator costs no allocation to hash).
class LookupKey {
 public:
  static constexpr size_t kSize = 64;
  std::string_view View() const { return {hex_.data(), hex_.size()}; }
  operator std::string_view() const { return View(); }

 private:
  friend LookupKey KeyOf(std::string_view value);
  std::array<char, kSize> hex_{};
};
LookupKey KeyOf(std::string_view value);

// Whether text, untouched, is an IPv4 or IPv6 address text (no zone, no white space).
bool isIP(std::string_view text);

// The host of a URL, as the lookup value of a "url" indicator: the host of the normalised URL,
// without port and IPv6 brackets, trimmed and lower-cased. Normalize's errors are returned
// unchanged; an empty host fails with "no host in URL %q".
StatusOr<std::string> lookupDomainForURL(std::string_view url);

// The lookup key under which a check caches the verdict of an indicator given as text, for
// operator tools: a text with "://" that has a host is a URL and keyed by its host, as a "url"
// indicator is; any other text is keyed as it is, as a domain or an IP address is.
std::string LookupKeyOf(std::string_view indicator);

// One indicator of a check, as views of the texts the check was given or of a URL host its list
// keeps; valid while both are.
struct Indicator {
  std::string_view Type;         // "domain", "ip" or "url"
  std::string_view Value;        // as the caller gave it
  std::string_view LookupValue;  // what is normalised, hashed and looked up (a URL's host)

  iocEntry Entry() const { return {std::string(Type), std::string(Value), std::string(LookupValue)}; }
};

// The indicators of one check, in order: the sender domain, the client IP, then one per URL host
// in order of first appearance. A text already seen (domain, IP or URL host, compared exactly)
// adds nothing. A URL that cannot be normalised is logged (through skipped when given, which
// bounds those lines) and skipped.
//
// The list views senderDomain, clientIP and urls, which must outlive it, and keeps only the URL
// hosts, so a check of a domain and an address allocates nothing for it. It is built in place and
// never moves (its entries view the hosts it holds). Duplicates are found by a scan: the front
// ends bound the URLs of one check (the HTTP API at 50).
class IndicatorList {
 public:
  IndicatorList(std::string_view senderDomain, std::string_view clientIP, std::span<const std::string> urls,
                LogLimiter* skipped = nullptr);
  IndicatorList(const IndicatorList&) = delete;
  IndicatorList& operator=(const IndicatorList&) = delete;

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Indicator& operator[](size_t i) const { return items_[i]; }

 private:
  bool seen(std::string_view lookupValue) const;

  std::vector<std::string> hosts_;  // reserved for every URL at once: never reallocated
  boost::container::small_vector<Indicator, 4> items_;
};

}  // namespace korvo::checker
