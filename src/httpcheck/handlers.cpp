// The HTTP check service's answers: routes, request decoding, the check and the documents.
#include "httpcheck/handlers.h"

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "checker/checker.h"
#include "frontend/after_check.h"
#include "metrics/metrics.h"

namespace korvo::httpcheck {
namespace {

constexpr std::string_view kJSON = "application/json";

// The request object's fields; every other key is passed over.
constexpr json::Field<checkRequest> kRequestFields[] = {
    {"sender_domain", json::Text<&checkRequest::SenderDomain>},
    {"client_ip", json::Text<&checkRequest::ClientIP>},
    {"urls", json::Texts<&checkRequest::URLs>},
};

void writeEffectiveDecision(json::Writer& w, const verdict::Fields& d) {
  w.Key("effective_decision").BeginObject();
  w.Key("source").String(d.DecisionSource);
  w.Key("verdict").String(d.Verdict);
  w.Key("listed").Bool(d.Listed);
  if (!d.DecisionRationale.empty()) w.Key("rationale").String(d.DecisionRationale);
  w.EndObject();
}

void writeScoring(json::Writer& w, const verdict::Fields& d) {
  w.Key("scoring").BeginObject();
  if (!d.Score.empty()) w.Key("score").String(d.Score);
  if (!d.Confidence.empty()) w.Key("confidence").String(d.Confidence);
  w.Key("needs_manual_review").Bool(d.NeedsManualReview);
  if (!d.ReasonSummary.empty()) w.Key("reason_summary").String(d.ReasonSummary);
  w.EndObject();
}

}  // namespace

Route route(std::string_view method, std::string_view path) {
  // Only "/check" looks at the method; "/health" and "/metrics" give their route for every method.
  if (path == "/check") {
    if (method == "GET") return Route::kCheckGET;
    if (method == "POST") return Route::kCheckPOST;
    return Route::kCheckOtherMethod;
  }
  if (path == "/health") return Route::kHealth;
  if (path == "/metrics") return Route::kMetrics;
  return Route::kNotFound;
}

Answer healthAnswer() { return Answer{.status = 200, .contentType = std::string(kJSON), .body = R"({"status":"ok"})"}; }

Answer methodNotAllowedAnswer() {
  return Answer{.status = 405, .contentType = std::string(kJSON), .body = R"({"error":"method not allowed"})"};
}

Answer notFoundAnswer() {
  return Answer{.status = 404, .contentType = "text/plain; charset=utf-8", .body = "not found\n"};
}

Answer jsonError(std::string_view message, int status) {
  Answer a{.status = status, .contentType = std::string(kJSON)};
  json::Writer(a.body).BeginObject().Key("error").String(message).EndObject();
  a.body.push_back('\n');
  return a;
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name) {
  std::string key, value;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!text::PercentDecode(k, key, text::Plus::kSpace) || !text::PercentDecode(v, value, text::Plus::kSpace)) continue;
    if (key == name) return value;
  }
  return std::nullopt;
}

std::variant<checkRequest, Answer> handleCheckGET(std::string_view rawQuery) {
  checkRequest req;
  req.SenderDomain = text::TrimSpace(queryValue(rawQuery, "sender_domain").value_or(""));
  req.ClientIP = text::TrimSpace(queryValue(rawQuery, "client_ip").value_or(""));
  // A missing, undecodable or blank parameter has become the same empty string by now.
  if (req.SenderDomain.empty()) return jsonError("sender_domain parameter required", 400);
  return req;
}

std::variant<checkRequest, Answer> handleCheckPOST(std::string_view body, bool truncated) {
  auto invalid = [truncated] {
    Answer a = jsonError("invalid JSON body", 400);
    // The rest of a truncated body was not read, so the connection cannot carry another request.
    a.closeAfter = truncated;
    return a;
  };
  // The first JSON value only: what follows it is never read.
  checkRequest req;
  if (!json::Decode(body, req, kRequestFields, "the request object", false)) return invalid();
  req.SenderDomain = std::string(text::TrimSpace(req.SenderDomain));
  req.ClientIP = std::string(text::TrimSpace(req.ClientIP));
  auto refuse = [truncated](Answer a) {
    a.closeAfter = truncated;
    return a;
  };
  // Tested after trimming, so a domain of spaces counts as missing. URLs alone are enough here,
  // unlike for GET.
  if (req.SenderDomain.empty() && req.URLs.empty()) return refuse(jsonError("sender_domain or urls required", 400));
  if (req.URLs.size() > kMaxURLs) return refuse(jsonError(fmt::format("too many URLs (max {})", kMaxURLs), 400));
  return req;
}

std::string encodeCheckResponse(const checker::Decision& decision) {
  const verdict::Fields& d = decision.verdict;
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.BeginObject();
  w.Key("malicious").Bool(d.Malicious);
  if (!d.Reason.empty()) w.Key("reason").String(d.Reason);
  w.Key("action").String(d.Malicious ? "reject" : "allow");
  if (!d.Category.empty()) w.Key("category").String(d.Category);
  if (d.AlreadyKnown) w.Key("already_known").Bool(true);
  if (!decision.IOC.Type.empty()) w.Key("ioc_type").String(decision.IOC.Type);
  if (!decision.IOC.Value.empty()) w.Key("ioc_value").String(decision.IOC.Value);
  if (!decision.IOC.LookupValue.empty()) w.Key("lookup_value").String(decision.IOC.LookupValue);
  if (!d.DecisionSource.empty() || !d.Verdict.empty() || d.Listed || !d.DecisionRationale.empty()) {
    writeEffectiveDecision(w, d);
  }
  if (!d.Score.empty() || !d.Confidence.empty() || d.NeedsManualReview || !d.ReasonSummary.empty()) {
    writeScoring(w, d);
  }
  w.EndObject();
  out.push_back('\n');
  return out;
}

namespace {

// Rendered on the connection's thread: a scrape reads counters and never waits.
Answer metricsAnswer(const Deps& deps, const Request& req) {
  metrics::Request mreq{.method = std::string(req.method), .headers = req.negotiation};
  metrics::Response r = deps.metricsHandler(mreq);
  Answer a{.status = r.status, .contentType = r.Header("Content-Type"), .body = std::move(r.body)};
  for (auto& h : r.headers) {
    if (!text::EqualFoldASCII(h.first, "Content-Type")) a.headers.push_back(std::move(h));
  }
  return a;
}

}  // namespace

net::awaitable<std::optional<Answer>> Handle(const Deps& deps, Request req) {
  std::variant<checkRequest, Answer> asked;
  switch (route(req.method, req.path)) {
    case Route::kHealth: co_return healthAnswer();
    case Route::kCheckOtherMethod: co_return methodNotAllowedAnswer();
    case Route::kNotFound: co_return notFoundAnswer();
    case Route::kMetrics: co_return metricsAnswer(deps, req);
    case Route::kCheckGET: asked = handleCheckGET(req.query); break;
    case Route::kCheckPOST: asked = handleCheckPOST(req.body, req.truncated); break;
  }
  // The check has what it needs: a request waiting on it holds no body.
  std::string().swap(req.body);
  if (auto* refused = std::get_if<Answer>(&asked)) co_return std::move(*refused);
  checkRequest& c = std::get<checkRequest>(asked);
  std::optional<checker::Decision> d = deps.checker.Cached(c.SenderDomain, c.ClientIP, c.URLs);
  if (!d) co_await deps.checker.Check(c.SenderDomain, c.ClientIP, c.URLs, d.emplace());
  if (!frontend::AfterCheck(deps.afterCheck, deps.counted, *d, deps.reporter,
                            [&d] { return fmt::format("HTTP check API. IOC={} ({})", d->IOC.Value, d->IOC.Type); },
                            deps.logDecisions))
    co_return std::nullopt;
  co_return Answer{.status = 200, .contentType = std::string(kJSON), .body = encodeCheckResponse(*d)};
}

}  // namespace korvo::httpcheck
