// The origin of a URL, and header values that may be sent.
#include "net/origin.h"

#include <curl/curl.h>
#include <signal.h>

#include <mutex>

#include "base/text.h"

namespace korvo::net {

std::optional<Origin> OriginOf(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    curl_url_cleanup(u);
    return std::nullopt;
  }
  Origin o;
  auto part = [u](CURLUPart p, unsigned flags, std::string& out) {
    char* s = nullptr;
    if (curl_url_get(u, p, &s, flags) != CURLUE_OK) return false;
    out = text::ToLower(s);
    curl_free(s);
    return true;
  };
  bool ok = part(CURLUPART_SCHEME, 0, o.scheme) && part(CURLUPART_HOST, 0, o.host) &&
            part(CURLUPART_PORT, CURLU_DEFAULT_PORT, o.port);
  curl_url_cleanup(u);
  if (!ok) return std::nullopt;
  return o;
}

std::string Redacted(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  size_t at = authority.rfind('@');
  size_t colon = authority.substr(0, at).find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A TLS write to a peer that has gone raises SIGPIPE, which libcurl leaves to the program
    // when it runs without signals (as it must, with threads); the agent never wants it: a
    // broken connection is an error value.
    ::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace korvo::net
