// The reputation lookup client: asks the reputation service about one lookup key and turns its
// JSON answer into a LookupResult.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"
#include "checker/verdict.h"
#include "net/asio.h"
#include "net/http_client.h"

namespace korvo::checker {

struct APIClientOptions {
  // The limit of a lookup whose deadline is not set.
  std::chrono::nanoseconds unsetDeadlineLimit = std::chrono::seconds(10);
};

// Thread-safe: Lookup may be awaited from any number of coroutines at once. The exchange is the
// agent's HTTP client's (net/http_client.h): connections are kept alive and reused, proxies
// follow the usual environment variables, redirects are followed (at most 10) and the API key is
// sent only to the configured scheme, host and port, never to another origin a redirect points
// at; host names are resolved within the deadline, so a DNS server that does not answer cannot
// hold a lookup past it.
class APIClient {
 public:
  // http must outlive the client.
  APIClient(net::HTTPClient& http, std::string baseURL, std::string apiKey, APIClientOptions options = {});
  ~APIClient();
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  // Asks "<base>/api/v1/lookup/<value>" with the "X-API-Key" header when a key is configured
  // (non-blank), else "<base>/api/v1/public/lookup/<value>" without it. The whole exchange is
  // bounded by the deadline (an unset one by options.unsetDeadlineLimit); an expired deadline
  // fails at once without a request.
  //
  // Status 404 is an empty result; 200 is decoded; any other status is "api returned %d".
  // Errors: "invalid request URL %q" without prefix for a base URL that cannot be parsed;
  // "api lookup: <cause>" for every failure to send the request or receive the answer's head
  // (no or an unknown scheme, a key that cannot be a header value, DNS, connection, TLS, the
  // deadline); "api decode: <cause>" for a 200 answer whose body could not be read in full or
  // is not the expected JSON. ErrDeadlineExceeded is in the chain when the deadline passed. On
  // error the result is empty.
  net::awaitable<StatusOr<LookupResult>> Lookup(Deadline deadline, std::string value);

 private:
  net::HTTPClient& http_;
  std::string baseURL_;
  std::string apiKey_;
  const Headers keyHeader_;
  APIClientOptions options_;
};

std::unique_ptr<APIClient> NewAPIClient(net::HTTPClient& http, std::string baseURL, std::string apiKey,
                                        APIClientOptions options = {});

// Maps a service answer (the HTTP 200 body) to a LookupResult. Exposed for tests and fuzzing.
// Only the first JSON value of body is read.
StatusOr<LookupResult> decodeLookupAnswer(std::string_view body);

}  // namespace korvo::checker
