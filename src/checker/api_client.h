// The reputation lookup client: asks the reputation service about one lookup key and turns its
// JSON answer into a LookupResult.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"
#include "checker/verdict.h"

namespace korvo::checker {

struct APIClientOptions {
  // A PEM file of trusted certificates used instead of the system's store. Empty in production;
  // tests point it at their local server's certificate.
  std::string caFile{};
  // The limit of a lookup whose deadline is not set.
  std::chrono::nanoseconds unsetDeadlineLimit = std::chrono::seconds(10);
};

// Thread-safe: Lookup may be called from any number of threads at once. Each concurrent caller
// borrows an HTTP handle from a small pool, so connections (keep-alive, TLS sessions) are reused
// across lookups; DNS answers and TLS sessions are shared between the handles. Proxies follow
// the usual environment variables. Redirects are followed (at most 10); the API key is sent only
// to the configured scheme, host and port, never to another origin a redirect points at. Host
// names are resolved within the deadline, so a DNS server that does not answer cannot hold a
// lookup past it.
class APIClient {
 public:
  APIClient(std::string baseURL, std::string apiKey, APIClientOptions options = {});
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
  Result<LookupResult> Lookup(Deadline deadline, std::string_view value);

  struct Handle;  // one pooled HTTP handle; internal

 private:
  std::unique_ptr<Handle> borrow();
  void giveBack(std::unique_ptr<Handle> h);

  std::string baseURL_;
  std::string apiKey_;
  const std::vector<std::pair<std::string, std::string>> keyHeader_;
  APIClientOptions options_;
  struct Shared;
  std::unique_ptr<Shared> shared_;
  std::mutex poolMu_;
  std::vector<std::unique_ptr<Handle>> pool_;
};

std::unique_ptr<APIClient> NewAPIClient(std::string baseURL, std::string apiKey, APIClientOptions options = {});

// Maps a service answer (the HTTP 200 body) to a LookupResult. Exposed for tests and fuzzing.
// Only the first JSON value of body is read.
Result<LookupResult> decodeLookupAnswer(std::string_view body);

}  // namespace korvo::checker
