// The reporter's POST through the agent's HTTP client, and its failures as errors.
#include "reporter/http_post.h"

namespace korvo::reporter {

net::awaitable<korvo::StatusOr<int>> HTTPPost(net::HTTPClient& http, const std::string& url,
                                            const Headers& headers, std::string_view body,
                                            Deadline deadline, std::string_view caFile) {
  auto status = co_await http.Exchange({.url = url, .post = true, .body = body, .headers = &headers, .caFile = caFile},
                                       deadline);
  if (status) co_return static_cast<int>(*status);
  const net::Failure& f = status.error();
  using Kind = net::Failure::Kind;
  switch (f.kind) {
    case Kind::kDeadline: co_return Fail(WithCause("context deadline exceeded", ErrDeadlineExceeded()));
    case Kind::kHeader: co_return Fail(f.text);
    default: break;
  }
  co_return Fail(Wrap("Post \"" + f.url + "\"", f.ToError()));
}

}  // namespace korvo::reporter
