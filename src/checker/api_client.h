// The reputation lookup client: asks the reputation service about one lookup key and turns its
// JSON answer into a LookupResult.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"
#include "checker/verdict.h"

namespace korvo::checker {

// The error a lookup wraps when the caller's deadline passed before or during the request.
const Error& ErrDeadlineExceeded();

struct APIClientOptions {
  // A PEM file of trusted certificates used instead of the system's store. Empty in production;
  // tests point it at their local server's certificate.
  std::string caFile{};
};

// Thread-safe: Lookup may be called from any number of threads at once. Each concurrent caller
// borrows an HTTP handle from a small pool, so connections (keep-alive, TLS sessions) are reused
// across lookups; DNS answers and TLS sessions are shared between the handles. Proxies follow
// the usual environment variables. Redirects are followed (at most 10); the API key is sent only
// to the configured scheme, host and port, never to another origin a redirect points at.
class APIClient {
 public:
  APIClient(std::string baseURL, std::string apiKey, APIClientOptions options = {});
  ~APIClient();
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  // Asks "<base>/api/v1/lookup/<value>" with the "X-API-Key" header when a key is configured
  // (non-blank), else "<base>/api/v1/public/lookup/<value>" without it. The transfer is bounded
  // by the deadline; an expired deadline fails at once without a request.
  //
  // Status 404 is an empty result; 200 is decoded; any other status is "api returned %d".
  // Errors: the request-building error as it is (a malformed base URL, a key that cannot be a
  // header value); "api lookup: <cause>" for transport failures (ErrDeadlineExceeded is in the
  // chain when the deadline passed); "api decode: <cause>" for an answer that is not the
  // expected JSON. On error the result is empty.
  Result<LookupResult> Lookup(Deadline deadline, std::string_view value);

  struct Handle;  // one pooled HTTP handle; internal

 private:
  std::unique_ptr<Handle> borrow();
  void giveBack(std::unique_ptr<Handle> h);

  std::string baseURL_;
  std::string apiKey_;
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
