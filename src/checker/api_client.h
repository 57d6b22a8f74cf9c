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
#include "net/breaker.h"
#include "net/http_client.h"

namespace korvo::metrics {
class Gauge;
}

namespace korvo::checker {

// Lookups sent to the service at once unless configured otherwise (api_max_connections).
inline constexpr size_t kDefaultMaxTransfers = 256;

// What a lookup refused by the open breaker fails with ("api lookup: service unavailable").
const Error& ErrServiceUnavailable();

struct APIClientOptions {
  // The limit of a lookup whose deadline is not set.
  std::chrono::nanoseconds unsetDeadlineLimit = std::chrono::seconds(10);
  // Trusted certificates (PEM) for the service's TLS in place of the system's store
  // (api_ca_file); empty: the system's.
  std::string caFile{};
  // Lookups sent to the service at once (api_max_connections); more wait for a slot.
  size_t maxTransfers = kDefaultMaxTransfers;
  // When the service counts as down, and for how long (5 failed lookups in a row, 5 s).
  net::BreakerOptions breaker{};
  // Set to 1 while the breaker is open (its probe included) and 0 once it has closed; none: not
  // shown. The agent passes korvo_agent_api_breaker_open.
  metrics::Gauge* breakerOpen = nullptr;
};

// Thread-safe: Lookup may be awaited from any number of coroutines at once. The exchange is the
// agent's HTTP client's (net/http_client.h): connections are kept alive and reused, proxies
// follow the usual environment variables, redirects are followed (at most 10) and the API key is
// sent only to the configured scheme, host and port, never to another origin a redirect points
// at; host names are resolved within the deadline, so a DNS server that does not answer cannot
// hold a lookup past it.
//
// A service that hangs or cannot be reached costs the checks little. At most maxTransfers lookups
// are sent at once; the others wait in line for a slot, within their own deadline, holding no
// connection. And a circuit breaker watches the lookups sent: after 5 in a row failed by a
// time-out or a connection error (an answer with any status, 500 included, shows the service is
// up), lookups fail at once with ErrServiceUnavailable for 5 s, so that a check goes straight on
// to the blocklist with its time intact. Then one lookup is sent as a probe, in the background
// with the deadline of the lookup that drew it (which fails at once like the others, so that no
// check waits on a service that is most likely still down); the other lookups fail at once while
// it is out, its answer closes the breaker and its failure opens it for 5 s more. The breaker
// opening and closing each log one line. One breaker serves the whole client, shared by the
// lookups of every thread: a service that times out on one context does on all, and five
// time-outs anywhere are enough to spare every other check the wait (see net/breaker.h for how
// it is shared).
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
  // deadline, the deadline passing while it waited for a slot, the open breaker: "api lookup:
  // service unavailable"); "api decode: <cause>" for a 200 answer whose body could not be read
  // in full or is not the expected JSON. ErrDeadlineExceeded is in the chain when the deadline
  // passed. On error the result is empty.
  net::awaitable<StatusOr<LookupResult>> Lookup(Deadline deadline, std::string value);

 private:
  // The slots and the breaker, shared with a probe in the background, which may outlive the
  // client (its loop still runs it while the client is destroyed).
  struct Shared;
  // Sends one lookup in a slot and tells the breaker what came of it; kDeadline when no slot
  // came in time, kNotSent when the breaker opened meanwhile (a call only).
  static net::awaitable<expected<long, net::Failure>> send(Shared& s, net::HTTPClient& http, net::Request req,
                                                           Deadline deadline, net::Breaker::Admit admit);
  struct Probe;
  static net::awaitable<void> probe(std::shared_ptr<Shared> s, net::HTTPClient& http, std::shared_ptr<Probe> p,
                                    Deadline deadline);

  net::HTTPClient& http_;
  std::string baseURL_;
  std::string apiKey_;
  const Headers keyHeader_;
  APIClientOptions options_;
  std::shared_ptr<Shared> shared_;
};

std::unique_ptr<APIClient> NewAPIClient(net::HTTPClient& http, std::string baseURL, std::string apiKey,
                                        APIClientOptions options = {});

// Maps a service answer (the HTTP 200 body) to a LookupResult. Exposed for tests and fuzzing.
// Only the first JSON value of body is read.
StatusOr<LookupResult> decodeLookupAnswer(std::string_view body);

}  // namespace korvo::checker
