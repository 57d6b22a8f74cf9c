// Indicators: lookup keys, IP address text and the ordered indicator list of a check.
#include "checker/ioc.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/log.h"
#include "base/text.h"
#include "urlutil/ipaddr.h"
#include "urlutil/normalize.h"

namespace korvo::checker {
namespace {

// Fetched once: looking the digest up per call costs more than hashing a short text.
const EVP_MD* sha256() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) std::abort();
    return m;
  }();
  return md;
}

}  // namespace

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

  // One digest context per thread, reset for every key: allocating one per call costs more than
  // hashing a host name.
  thread_local struct Ctx {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(c); }
  } ctx;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (ctx.c == nullptr || EVP_DigestInit_ex2(ctx.c, sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.c, norm.data(), norm.size()) != 1 || EVP_DigestFinal_ex(ctx.c, digest, &len) != 1 ||
      len != 32)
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

std::vector<iocEntry> buildIOCList(std::string_view senderDomain, std::string_view clientIP,
                                   const std::vector<std::string>& urls, LogLimiter* skipped) {
  std::vector<iocEntry> list;
  list.reserve(2 + urls.size());
  // A check has a handful of indicators: a scan of those kept costs less than a set.
  auto seen = [&list](std::string_view v) {
    for (const iocEntry& e : list)
      if (e.LookupValue == v) return true;
    return false;
  };
  if (!senderDomain.empty()) list.push_back({"domain", std::string(senderDomain), std::string(senderDomain)});
  if (!clientIP.empty() && !seen(clientIP)) list.push_back({"ip", std::string(clientIP), std::string(clientIP)});
  for (const std::string& url : urls) {
    auto host = lookupDomainForURL(url);
    if (!host) {
      if (skipped == nullptr || skipped->Admit())
        LogWarnf("checker: skipping invalid URL {}: {}", text::Quote(url), host.error().Message());
      continue;
    }
    if (seen(*host)) continue;
    list.push_back({"url", url, std::move(*host)});
  }
  return list;
}

}  // namespace korvo::checker
