#include "reporter/http_post.h"

#include "httpclient/exchange.h"

namespace korvo::reporter {

korvo::Result<int> CurlPost(const std::string& url, const std::vector<Header>& headers, std::string_view body,
                            Deadline deadline) {
  // One handle per thread: each keeps its own connections alive between requests.
  thread_local httpclient::Handle handle;
  if (!handle.Valid()) return Fail("http client unavailable");
  auto status = httpclient::Exchange(handle, {.url = url, .post = true, .body = body, .headers = &headers}, deadline);
  if (status) return static_cast<int>(*status);
  const httpclient::Failure& f = status.error();
  using Kind = httpclient::Failure::Kind;
  switch (f.kind) {
    case Kind::kDeadline: return Fail(WithCause("context deadline exceeded", ErrDeadlineExceeded()));
    case Kind::kHeader: return Fail(f.text);
    default: break;
  }
  std::string msg = "Post \"" + f.url + "\": " + f.text;
  if (f.timedOut) return Fail(WithCause(std::move(msg), ErrDeadlineExceeded()));
  return Fail(std::move(msg));
}

}  // namespace korvo::reporter
