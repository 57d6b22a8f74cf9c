#include "httpclient/exchange.h"

#include <cstdlib>
#include <optional>

#include "base/text.h"
#include "net/origin.h"
#include "httpclient/resolve.h"

namespace korvo::httpclient {
using net::GlobalInit;
using net::OriginOf;
using net::Origin;
using net::ValidHeaderValue;
namespace {

constexpr int kMaxRedirects = 10;

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool add(const std::string& s) {
    curl_slist* n = curl_slist_append(list, s.c_str());
    if (n == nullptr) return false;
    list = n;
    return true;
  }
};

struct Target {
  std::string host;
  long port = 0;
};

// Scheme, host and port of url (the port 0 when absent and defaultPort is false); none when
// libcurl cannot parse it.
std::optional<std::pair<std::string, Target>> partsOf(const std::string& url, unsigned flags, bool defaultPort) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::pair<std::string, Target>> out;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), flags) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    curl_url_get(u, CURLUPART_PORT, &port, defaultPort ? CURLU_DEFAULT_PORT : 0);
    out.emplace(text::ToLower(scheme), Target{host, port != nullptr ? std::strtol(port, nullptr, 10) : 0});
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The proxy libcurl takes from the environment for a request of this scheme (http or https),
// read as it reads it: "http_proxy"; "https_proxy" or "HTTPS_PROXY"; else "all_proxy" or
// "ALL_PROXY". Without a port, libcurl's defaults apply, not the scheme's.
std::optional<Target> proxyFor(const std::string& scheme) {
  std::string p = env((scheme + "_proxy").c_str());
  if (p.empty() && scheme == "https") p = env("HTTPS_PROXY");
  if (p.empty()) p = env("all_proxy");
  if (p.empty()) p = env("ALL_PROXY");
  if (p.empty()) return std::nullopt;
  if (p.find("://") == std::string::npos) p = "http://" + p;
  auto parts = partsOf(p, CURLU_NON_SUPPORT_SCHEME, false);
  if (!parts) return std::nullopt;
  if (parts->second.port == 0) parts->second.port = parts->first == "https" ? 443 : 1080;
  return parts->second;
}

}  // namespace

Handle::Handle(const HandleOptions& options) {
  GlobalInit();
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return;
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  if (options.share != nullptr) curl_easy_setopt(easy_, CURLOPT_SHARE, options.share);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by Exchange itself, so it can decide per hop where the key may go.
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  // Should libcurl ever resolve a name itself (one Exchange did not foresee), its time limit
  // still ends the transfer on time instead of waiting for the resolver.
  curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
  if (!options.caFile.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, options.caFile.c_str());
}

Handle::~Handle() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(resolve_);
}

size_t Handle::write(char* data, size_t size, size_t n, void* self) {
  auto* h = static_cast<Handle*>(self);
  if (h->body_ == nullptr) return size * n;
  long status = 0;
  curl_easy_getinfo(h->easy_, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return size * n;
  if (h->body_->size() + size * n > h->limit_) {
    h->tooLarge_ = true;
    return 0;  // aborts the transfer
  }
  h->body_->append(data, size * n);
  return size * n;
}

struct Exchanger {
  // Makes sure libcurl will not resolve the name it connects to (the URL's host, or the proxy's)
  // itself: resolved here within the deadline and handed over as a resolve entry. A name the
  // resolver here cannot find is left to libcurl, which then reports it in its own words.
  static std::optional<Failure> prepare(Handle& h, const std::string& url, Deadline deadline) {
    auto parts = partsOf(url, 0, true);
    if (!parts) return std::nullopt;  // libcurl reports the URL
    Target t = parts->second;
    if (auto proxy = proxyFor(parts->first)) t = *proxy;
    if (t.host.empty() || IsAddressLiteral(t.host)) return std::nullopt;
    auto entry = ResolveForCurl(t.host, t.port, deadline);
    if (!entry) {
      if (!entry.error().Is(ErrDeadlineExceeded())) return std::nullopt;
      return Failure{Failure::Kind::kTransport, url, entry.error().Message(), true};
    }
    if (*entry == h.resolveEntry_) return std::nullopt;  // libcurl's DNS cache holds it already
    curl_slist* list = curl_slist_append(nullptr, entry->c_str());
    if (list == nullptr) return std::nullopt;
    curl_easy_setopt(h.easy_, CURLOPT_RESOLVE, list);  // read at the next transfer
    curl_slist_free_all(h.resolve_);
    h.resolve_ = list;
    h.resolveEntry_ = *entry;
    return std::nullopt;
  }

  static expected<long, Failure> run(Handle& h, const Request& req, Deadline deadline) {
    auto fail = [](Failure::Kind kind, std::string url, std::string text, bool timedOut = false) {
      return unexpected<Failure>(Failure{kind, std::move(url), std::move(text), timedOut});
    };
    if (!h.Valid()) return fail(Failure::Kind::kTransport, std::string(req.url), "cannot create HTTP handle");
    CURL* e = h.easy_;
    const std::string first(req.url);
    const std::optional<Origin> home = OriginOf(first);
    std::string current = first;
    bool post = req.post;
    for (int hop = 0;; ++hop) {
      if (deadline.Expired()) return fail(Failure::Kind::kDeadline, current, "deadline exceeded", true);

      const bool sameOrigin = home && OriginOf(current) == home;
      SList headers;
      if (req.headers != nullptr) {
        for (const auto& [name, value] : *req.headers) {
          // A line break in a value (the configured key) would let it forge further headers.
          if (!ValidHeaderValue(value))
            return fail(Failure::Kind::kHeader, current, "invalid " + name + " header: not a valid header value");
          if (!sameOrigin && text::EqualFoldASCII(name, req.credentialHeader)) continue;
          if (!post && text::EqualFoldASCII(name, "Content-Type")) continue;
          // libcurl leaves out a header whose value is blank; "Name;" sends it with an empty
          // value, which is what a receiver reads for a value of only spaces anyway.
          if (!headers.add(text::TrimOWS(value).empty() ? name + ";" : name + ": " + value))
            return fail(Failure::Kind::kTransport, current, "out of memory");
        }
      }
      if (post && !headers.add("Expect:")) return fail(Failure::Kind::kTransport, current, "out of memory");  // no 100-continue round trip

      if (auto f = prepare(h, current, deadline)) return unexpected<Failure>(std::move(*f));
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.Remaining()).count();
      if (left <= 0) return fail(Failure::Kind::kDeadline, current, "deadline exceeded", true);

      h.errbuf_[0] = 0;
      h.tooLarge_ = false;
      if (h.body_ != nullptr) h.body_->clear();
      curl_easy_setopt(e, CURLOPT_URL, current.c_str());
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(left));
      if (post) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      }
      CURLcode rc = curl_easy_perform(e);
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);  // the list dies with this hop
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      if (rc == CURLE_WRITE_ERROR && h.tooLarge_) return fail(Failure::Kind::kTooLarge, current, "answer too large");
      if (rc != CURLE_OK) {
        std::string text = h.errbuf_[0] != 0 ? h.errbuf_ : curl_easy_strerror(rc);
        return fail(status == 200 ? Failure::Kind::kBody : Failure::Kind::kTransport, current, std::move(text),
                    rc == CURLE_OPERATION_TIMEDOUT);
      }
      char* location = nullptr;
      bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      if (!redirect || curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr)
        return status;
      if (hop + 1 > kMaxRedirects)
        return fail(Failure::Kind::kRedirects, first, fmt::format("stopped after {} redirects", kMaxRedirects));
      if (status != 307 && status != 308) post = false;
      current = location;
    }
  }
};

expected<long, Failure> Exchange(Handle& h, const Request& req, Deadline deadline) {
  return Exchanger::run(h, req, deadline);
}

}  // namespace korvo::httpclient
