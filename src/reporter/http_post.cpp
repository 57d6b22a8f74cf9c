#include "reporter/http_post.h"

#include "net/loop.h"

namespace korvo::reporter {

korvo::Result<int> HTTPPost(net::HTTPClient& http, const std::string& url, const std::vector<Header>& headers,
                            std::string_view body, Deadline deadline) {
  auto status = net::RunSync(http.Executor(),
                             http.Exchange({.url = url, .post = true, .body = body, .headers = &headers}, deadline));
  if (status) return static_cast<int>(*status);
  const net::Failure& f = status.error();
  using Kind = net::Failure::Kind;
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
