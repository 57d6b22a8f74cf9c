// One HTTP request through libcurl with the rules both of the agent's clients follow: redirects
// are followed here, at most 10 in a row, and the credential header goes only to the scheme,
// host and port of the first URL, never to another origin a redirect points at; host names are
// resolved within the deadline (see resolve.h), so the whole exchange ends by its deadline
// whatever DNS does.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"

namespace korvo::httpclient {

using Header = std::pair<std::string, std::string>;

struct HandleOptions {
  CURLSH* share = nullptr;  // shared DNS cache and TLS sessions, when given; must outlive the handle
  std::string caFile{};     // trusted certificates instead of the system's store (tests)
};

// One libcurl easy handle set up for Exchange. It keeps its connections alive between requests.
// Not thread-safe: one request at a time.
class Handle {
 public:
  explicit Handle(const HandleOptions& options = {});
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // False when libcurl could not make a handle.
  bool Valid() const { return easy_ != nullptr; }

  // The body of a final 200 answer is stored in *into (emptied first; its storage is kept), at
  // most limit bytes; a longer one fails the exchange. Other answers' bodies are read and
  // dropped. With into null every body is dropped.
  void CaptureBody(std::string* into, size_t limit) {
    body_ = into;
    limit_ = limit;
  }

 private:
  friend struct Exchanger;
  static size_t write(char* data, size_t size, size_t n, void* self);

  CURL* easy_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string* body_ = nullptr;
  size_t limit_ = 0;
  bool tooLarge_ = false;
  curl_slist* resolve_ = nullptr;  // the resolve entry last handed to libcurl
  std::string resolveEntry_;
};

struct Request {
  std::string_view url;
  bool post = false;          // POST with body, else GET
  std::string_view body{};
  const std::vector<Header>* headers = nullptr;
  // The header that only the origin of url may see.
  std::string_view credentialHeader = "X-API-Key";
};

struct Failure {
  enum class Kind {
    kDeadline,   // no time was left to send the next request
    kHeader,     // a header value would forge further headers; nothing was sent
    kTransport,  // resolving, connecting, sending or reading an answer's head failed
    kBody,       // a final 200 answer's head came, then reading its body failed
    kTooLarge,   // a final 200 answer's body was longer than the capture limit
    kRedirects,  // more than 10 redirects in a row
  };
  Kind kind;
  std::string url;       // the request that failed (the first URL for kRedirects), Redacted
  std::string text;      // what went wrong, in libcurl's words where it says it
  bool timedOut = false;  // the deadline passed during the request
};

// Sends req and follows redirects: 301, 302 and 303 continue as a GET without body (and without
// a Content-Type header), 307 and 308 repeat the request. Returns the final status code.
expected<long, Failure> Exchange(Handle& h, const Request& req, Deadline deadline);

}  // namespace korvo::httpclient
