// The exposition handler, independent of any HTTP server: the server hands over the request's
// method and headers and sends back the status, headers and body it is given.
//
// For every request (any method): gather the registry; on a gathering error answer 500 with a
// plain-text explanation; otherwise choose the format from Accept and the coding from
// Accept-Encoding (see exposition.h) and write every family. The body is complete in memory,
// so the server sets Content-Length itself.
//
// A HandlerFunc is safe to call from many threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/headers.h"
#include "metrics/registry.h"

namespace korvo::metrics {

struct Request {
  std::string method;
  // Header fields as received; names compare case-insensitively, and repeated fields are read
  // as one comma-separated list.
  Headers headers;

  // The combined value of every field named name, or "" when there is none.
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // The first header named name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

using HandlerFunc = std::function<Response(const Request&)>;

// Serves the registry r, which must outlive the returned function. The HTTP check service mounts
// the handler of its metric set's registry on "/metrics".
HandlerFunc HandlerFor(const Registry& r);

}  // namespace korvo::metrics
