// Indicators: lookup keys, IP address text and the ordered indicator list of a check.
#include "checker/ioc.h"

// The low-level SHA-256 functions are marked deprecated in OpenSSL 3 in favour of the generic
// digest interface; see KeyOf for why they are used.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdlib>

#include "base/log.h"
#include "base/text.h"
#include "urlutil/ipaddr.h"
#include "urlutil/normalize.h"

namespace korvo::checker {

LookupKey KeyOf(std::string_view value) {
  std::string_view t = text::TrimSpace(value);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  // Lower-cased in place when the text is short and ASCII, as nearly every indicator is.
  char buf[256];
  std::string lowered;
  std::string_view norm;
  bool ascii = t.size() <= sizeof(buf);
  for (size_t i = 0; ascii && i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c >= 0x80) ascii = false;
    buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
  }
  if (ascii) {
    norm = std::string_view(buf, t.size());
  } else {
    lowered = text::ToLower(t);
    norm = lowered;
  }
  std::string canonical;
  if (auto ip = urlutil::ParseIP(norm)) norm = canonical = urlutil::FormatIP(*ip);

  // SHA-256's own functions, not the generic digest interface: that one allocates a context of
  // the provider's at every start, which would be an allocation per indicator of every check.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, norm.data(), norm.size()) != 1 || SHA256_Final(digest, &ctx) != 1)
    std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  LookupKey key;
  for (unsigned i = 0; i < 32; ++i) {
    key.hex_[2 * i] = kHex[digest[i] >> 4];
    key.hex_[2 * i + 1] = kHex[digest[i] & 15];
  }
  return key;
}

std::string hashIOC(std::string_view value) { return std::string(KeyOf(value).View()); }

bool isIP(std::string_view text) { return urlutil::ParseIP(text).has_value(); }

std::string LookupKeyOf(std::string_view indicator) {
  if (indicator.find("://") != std::string_view::npos) {
    // A URL that yields no host falls through and is hashed as plain text.
    if (auto host = lookupDomainForURL(indicator)) return hashIOC(*host);
  }
  return hashIOC(indicator);
}

StatusOr<std::string> lookupDomainForURL(std::string_view url) {
  auto normalized = urlutil::Normalize(url);
  if (!normalized) return Fail(normalized.error());
  auto parsed = urlutil::ParseURL(*normalized);
  if (!parsed) return Fail(parsed.error());
  std::string host = text::ToLower(text::TrimSpace(urlutil::Hostname(parsed->host)));
  if (host.empty()) return Fail(Errorf("no host in URL {}", text::Quote(url)));
  return host;
}

IndicatorList::IndicatorList(std::string_view senderDomain, std::string_view clientIP,
                             std::span<const std::string> urls, LogLimiter* skipped) {
  hosts_.reserve(urls.size());
  if (!senderDomain.empty()) items_.push_back({"domain", senderDomain, senderDomain});
  if (!clientIP.empty() && !seen(clientIP)) items_.push_back({"ip", clientIP, clientIP});
  for (const std::string& url : urls) {
    auto host = lookupDomainForURL(url);
    if (!host) {
      if (skipped == nullptr || skipped->Admit())
        LogWarnf("checker: skipping invalid URL {}: {}", text::Quote(url), host.error().Message());
      continue;
    }
    if (seen(*host)) continue;
    const std::string& kept = hosts_.emplace_back(std::move(*host));
    items_.push_back({"url", url, kept});
  }
}

bool IndicatorList::seen(std::string_view lookupValue) const {
  for (const Indicator& i : items_)
    if (i.LookupValue == lookupValue) return true;
  return false;
}

}  // namespace korvo::checker
