// The reporter's HTTP transport: one POST through the agent's HTTP client.
#pragma once

#include "net/http_client.h"
#include "reporter/reporter.h"

namespace korvo::reporter {

// Sends body to url with the given headers through http and gives the final status code. Follows
// up to 10 redirects (301/302/303 continue as a GET without body, 307/308 repeat the POST); the
// "X-API-Key" header goes only to the scheme, host and port of the original URL, never to a
// redirect target elsewhere. Proxies come from the usual environment variables, certificates
// from the system's store or, when caFile is not empty, only from that file. The response body
// is discarded. The whole exchange, name lookups
// included, must finish by deadline; when it does not, ErrDeadlineExceeded is in the error's
// chain. url, headers and body must stay valid until the result is in.
net::awaitable<korvo::StatusOr<int>> HTTPPost(net::HTTPClient& http, const std::string& url,
                                            const Headers& headers, std::string_view body,
                                            Deadline deadline, std::string_view caFile = {});

}  // namespace korvo::reporter
