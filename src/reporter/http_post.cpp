#include "reporter/http_post.h"

#include <curl/curl.h>
#include <strings.h>

#include <optional>

#include "httpclient/origin.h"

namespace korvo::reporter {
namespace {

constexpr int kMaxRedirects = 10;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// One handle per thread: each keeps its own connections alive between requests.
CURL* threadHandle() {
  httpclient::GlobalInit();
  thread_local std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  return handle.get();
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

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

}  // namespace

korvo::Result<int> CurlPost(const std::string& url, const std::vector<Header>& headers, std::string_view body,
                            Deadline deadline) {
  CURL* h = threadHandle();
  if (h == nullptr) return Fail("http client unavailable");
  const std::optional<httpclient::Origin> home = httpclient::OriginOf(url);
  std::string current = url;
  bool post = true;
  for (int hop = 0;; ++hop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.Remaining());
    if (left.count() <= 0) return Fail("context deadline exceeded");

    const bool sameOrigin = home && httpclient::OriginOf(current) == home;
    SList list;
    for (const auto& [name, value] : headers) {
      // A line break in a value (the configured key) would let it forge further headers.
      if (!httpclient::ValidHeaderValue(value)) return Fail("invalid " + name + " header: not a valid header value");
      if (!sameOrigin && strcasecmp(name.c_str(), "X-API-Key") == 0) continue;
      if (!post && strcasecmp(name.c_str(), "Content-Type") == 0) continue;
      if (!list.add(name + ": " + value)) return Fail("out of memory");
    }
    if (!list.add("Expect:")) return Fail("out of memory");  // no 100-continue round trip

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_reset(h);  // keeps the connection cache
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count() > 0 ? left.count() : 1));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (post) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      std::string msg = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
      return Fail("Post \"" + current + "\": " + msg);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || location == nullptr) return static_cast<int>(status);
    if (hop + 1 > kMaxRedirects) return Fail("Post \"" + url + "\": stopped after 10 redirects");
    if (status != 307 && status != 308) post = false;
    current = location;
  }
}

}  // namespace korvo::reporter
