// What the HTTP check service answers, independent of the HTTP server that carries it: routing,
// the decoding of "/check" requests (query string and JSON body), the check, the verdict document,
// the error documents and the scrape. The server (server.h) reads requests off the wire and frames
// these answers on it.
//
// Everything here is a pure function except Handle, a coroutine that runs a check; any number of
// them may run at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/headers.h"
#include "checker/verdict.h"
#include "frontend/after_check.h"
#include "metrics/handler.h"
#include "net/asio.h"

namespace korvo::checker {
class Checker;
}
namespace korvo::reporter {
class Reporter;
}
namespace korvo::metrics {
struct AgentMetrics;
}
namespace korvo::net {
class Gate;
}

namespace korvo::httpcheck {

// The largest POST body looked at: the first JSON value must end within these bytes.
inline constexpr size_t kMaxBodyBytes = 65536;
// The most URLs one POST may carry.
inline constexpr size_t kMaxURLs = 50;

// One answer, before it is framed: the server adds the status line, Content-Length, Date and
// Connection.
struct Answer {
  int status = 200;
  std::string contentType{};
  std::string body{};
  Headers headers{};  // further headers (the metrics handler's)
  bool closeAfter = false;  // the connection must not be reused (part of the request was not read)
};

enum class Route { kCheckGET, kCheckPOST, kCheckOtherMethod, kHealth, kMetrics, kNotFound };

// The route for a method and a path (the request target before any "?"). Paths and methods are
// compared exactly: "/check/" and "get" match nothing special.
Route route(std::string_view method, std::string_view path);

// The fixed answers.
Answer healthAnswer();            // 200 {"status":"ok"}
Answer methodNotAllowedAnswer();  // 405 {"error":"method not allowed"}, no line feed, no Allow
Answer notFoundAnswer();          // 404, plain text

// 200 or an error status with {"error": message} and a line feed, as JSON.
Answer jsonError(std::string_view message, int status);

// What a check is asked for.
struct checkRequest {
  std::string SenderDomain;
  std::string ClientIP;
  std::vector<std::string> URLs;
};

// The query value of name: the first occurrence that decodes ("+" is a space, "%XX" a byte; a
// pair with a malformed escape in its name or value counts as absent). Not trimmed.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name);

// GET "/check": the check to run, or the refusal to send.
std::variant<checkRequest, Answer> handleCheckGET(std::string_view rawQuery);

// POST "/check": body holds at most kMaxBodyBytes bytes of the request body; truncated says the
// body went on beyond them (those bytes were not read). The check to run, or the refusal to send.
// A check from a truncated body is still run; the server then closes the connection after the
// answer, as it does after every refusal of a truncated body.
std::variant<checkRequest, Answer> handleCheckPOST(std::string_view body, bool truncated);

// The verdict document: the members of a check answer in their order, optional ones left out when
// empty, and a line feed.
std::string encodeCheckResponse(const checker::Decision& d);

// One request as the server read it. The texts are the server's and stay valid while Handle runs.
struct Request {
  std::string_view method;
  std::string_view path;   // the target up to "?", in origin form
  std::string_view query;  // after the "?", raw
  // At most kMaxBodyBytes of the body; truncated says it went on beyond them (those bytes were
  // not read). Handle frees it before it waits for the check.
  std::string body{};
  bool truncated = false;
  // The request's Accept and Accept-Encoding fields, for a scrape.
  Headers negotiation{};
};

// The collaborators of every request of one server; they outlive every Handle.
struct Deps {
  const checker::Checker& checker;
  reporter::Reporter* reporter;  // null: reporting is off
  metrics::AgentMetrics& metrics;
  frontend::CheckCounters& counted;  // korvo_agent_checks_total{"http", ...}
  const metrics::HandlerFunc& metricsHandler;  // what "/metrics" serves
  net::Gate& afterCheck;  // the service's after-check gate (see frontend/after_check.h)
  bool logDecisions = false;
};

// The answer to req, by its route: "/health", "/metrics" and the refusals at once; "/check" after
// its check, counted in korvo_agent_checks_total{"http", ...} and, for a malicious verdict the
// reputation service did not already know, handed to the reporter as an IOCReport without
// waiting. The check runs to its own deadline whatever happens to the connection meanwhile. None
// when the service stopped (past its deadline) while the check ran: then nothing is counted or
// reported and the answer is dropped.
net::awaitable<std::optional<Answer>> Handle(const Deps& deps, Request req);

}  // namespace korvo::httpcheck
