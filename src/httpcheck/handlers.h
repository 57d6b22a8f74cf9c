// What the HTTP check service answers, independent of the HTTP server that carries it: routing,
// the decoding of "/check" requests (query string and JSON body), the verdict document and the
// error documents. The server (server.h) frames these answers on the wire.
//
// Everything here is a pure function except doCheck, a coroutine that runs a check; any number
// of them may run at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/headers.h"
#include "checker/verdict.h"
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

// Lets the server stop every check-related side effect at one instant. Checks enter before they
// start and leave when they end; once Close has returned, no check enters any more and no check
// that leaves reports, counts or answers. Thread-safe.
class Gate {
 public:
  // False when closed; otherwise the check counts as started before any later Close.
  bool Enter();
  // Runs f (which must not wait) while the gate is still open and returns true, or returns false.
  template <class F>
  bool Leave(F&& f) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    std::forward<F>(f)();
    return true;
  }
  void Close();

 private:
  std::mutex mu_;
  bool closed_ = false;
};

// The collaborators of every check of one server.
struct CheckDeps {
  const checker::Checker& checker;
  reporter::Reporter* reporter;  // null: reporting is off
  metrics::AgentMetrics& metrics;
  Gate& gate;
};

// Runs the check and gives the 200 answer; counts it in korvo_agent_checks_total{"http", ...} and,
// for a malicious verdict the reputation service did not already know, hands the reporter an
// IOCReport without waiting. None when the gate is closed before the check starts or by the time
// it ends: then nothing is counted or reported.
// deps must outlive the coroutine.
net::awaitable<std::optional<Answer>> doCheck(const CheckDeps& deps, checkRequest req);

}  // namespace korvo::httpcheck
