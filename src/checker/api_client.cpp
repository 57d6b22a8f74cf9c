// The reputation lookup client: the request, the answer's envelope and its mapping to a verdict.
#include "checker/api_client.h"

#include <optional>

#include "base/json_reader.h"
#include "base/log.h"
#include "base/product.h"
#include "base/text.h"
#include "metrics/metric.h"
#include "net/origin.h"

namespace korvo::checker {
namespace {

// 4194304 bytes; a longer body fails the lookup instead of being cut short.
constexpr size_t kMaxAnswer = 4 << 20;  // a lookup answer is a few hundred bytes

// ---------------------------------------------------------------------------------------------
// Answer documents.

struct apiEffectiveDecision {
  std::string Source, Verdict, Rationale;
  bool Listed = false;
};

struct apiScoringSummary {
  std::string Source, ModelVersion, Verdict, Score, Confidence, ReasonSummary;
  bool NeedsManualReview = false;
};

// The two optionals keep an object that is absent apart from one that is present with empty
// members: mapAnswer picks its branch by presence alone.
struct apiLookupData {
  std::string Status, Confidence, IOCType, Category;
  std::optional<apiEffectiveDecision> EffectiveDecision;
  std::optional<apiScoringSummary> Scoring;
};

struct apiEnvelope {
  std::optional<apiLookupData> Data;
};

// How each answer document binds to its keys. Keys the agent does not use are passed over and
// need only be well-formed.
constexpr json::Field<apiEffectiveDecision> kEffectiveFields[] = {
    {"source", json::Text<&apiEffectiveDecision::Source>},
    {"verdict", json::Text<&apiEffectiveDecision::Verdict>},
    {"listed", json::Flag<&apiEffectiveDecision::Listed>},
    {"rationale", json::Text<&apiEffectiveDecision::Rationale>},
};

constexpr json::Field<apiScoringSummary> kScoringFields[] = {
    {"source", json::Text<&apiScoringSummary::Source>},
    {"model_version", json::Text<&apiScoringSummary::ModelVersion>},
    {"verdict", json::Text<&apiScoringSummary::Verdict>},
    {"score", json::Text<&apiScoringSummary::Score>},
    {"confidence", json::Text<&apiScoringSummary::Confidence>},
    {"needs_manual_review", json::Flag<&apiScoringSummary::NeedsManualReview>},
    {"reason_summary", json::Text<&apiScoringSummary::ReasonSummary>},
};

constexpr json::Field<apiLookupData> kDataFields[] = {
    {"status", json::Text<&apiLookupData::Status>},
    {"confidence", json::Text<&apiLookupData::Confidence>},
    {"ioc_type", json::Text<&apiLookupData::IOCType>},
    {"category", json::Text<&apiLookupData::Category>},
    {"effective_decision", json::Nested<&apiLookupData::EffectiveDecision, kEffectiveFields>},
    {"scoring", json::Nested<&apiLookupData::Scoring, kScoringFields>},
};

constexpr json::Field<apiEnvelope> kEnvelopeFields[] = {
    {"data", json::Nested<&apiEnvelope::Data, kDataFields>},
};

// Reads the first JSON value of body; anything after it is never looked at.
StatusOr<apiEnvelope> decodeEnvelope(std::string_view body) {
  apiEnvelope env;
  if (Status st = json::Decode(body, env, kEnvelopeFields, "the answer object", false); !st) return Fail(st.error());
  return env;
}

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

std::string labelled(std::string_view text) { return fmt::format("{}: {}", kServiceLabel, text); }

// Gives the reason for a listed indicator, from the first source that has text: category, scoring
// summary, then verdict. A verdict such as known_bad is shown as "known bad" after the service
// label. The fixed sentence at the end means the reason is never empty.
std::string listedReason(const apiLookupData& d) {
  if (!d.Category.empty()) return labelled(d.Category);
  if (d.Scoring) {
    if (auto s = trimmed(d.Scoring->ReasonSummary); !s.empty()) return labelled(s);
  }
  if (d.EffectiveDecision) {
    if (auto v = trimmed(d.EffectiveDecision->Verdict); !v.empty()) {
      for (char& c : v)
        if (c == '_') c = ' ';
      return labelled(v);
    }
  }
  return fmt::format("sender listed in {}", kServiceLabel);
}

// Gives the reason when the answer does not list the indicator. Free text comes before the
// category here, the reverse of listedReason, and the result may be empty.
std::string contextReason(const apiLookupData& d) {
  if (d.Scoring) {
    if (auto s = trimmed(d.Scoring->ReasonSummary); !s.empty()) return labelled(s);
  }
  if (d.EffectiveDecision) {
    if (auto r = trimmed(d.EffectiveDecision->Rationale); !r.empty()) return labelled(r);
  }
  if (!d.Category.empty()) return labelled(d.Category);
  return "";
}

// Copies the scoring part into r. Source and verdict only fill gaps, so values already taken from
// an explicit decision win; the other members are overwritten.
void applyScoring(const apiLookupData& d, LookupResult& r) {
  if (!d.Scoring) return;
  const apiScoringSummary& s = *d.Scoring;
  if (r.DecisionSource.empty()) r.DecisionSource = trimmed(s.Source);
  if (r.Verdict.empty()) r.Verdict = trimmed(s.Verdict);
  r.Score = trimmed(s.Score);
  r.Confidence = trimmed(s.Confidence);
  r.ReasonSummary = trimmed(s.ReasonSummary);
  r.NeedsManualReview = s.NeedsManualReview;
}

LookupResult mapAnswer(const apiEnvelope& env) {
  LookupResult r;
  // An answer without data is no error: it gives the same default result as a 404.
  if (!env.Data) return r;
  const apiLookupData& d = *env.Data;
  if (d.EffectiveDecision) {
    const apiEffectiveDecision& e = *d.EffectiveDecision;
    r.Malicious = r.Listed = e.Listed;
    r.Category = d.Category;
    r.AlreadyKnown = true;
    r.DecisionSource = trimmed(e.Source);
    r.Verdict = trimmed(e.Verdict);
    r.DecisionRationale = trimmed(e.Rationale);
    // The fallback must come before applyScoring, or the scoring source would pass for the
    // decision's. Verdict has no fallback, so a gap there is filled: with source and verdict blank
    // and a scoring verdict of benign, the result has source effective_decision and verdict
    // benign.
    if (r.DecisionSource.empty()) r.DecisionSource = "effective_decision";
    applyScoring(d, r);
    r.Reason = r.Malicious ? listedReason(d) : contextReason(d);
    return r;
  }
  // Scoring alone never marks the indicator: Malicious and Listed keep their defaults, whatever
  // verdict or score arrives.
  if (d.Scoring) {
    r.Category = d.Category;
    r.AlreadyKnown = true;
    applyScoring(d, r);
    // Here the fallback comes after applyScoring, which takes the source from the answer if it
    // names one.
    if (r.DecisionSource.empty()) r.DecisionSource = "scoring";
    r.Reason = contextReason(d);
    return r;
  }
  // Reached only without a decision and without scoring, so listedReason can use just the category
  // or its fixed sentence. Any other status leaves the default result.
  if (d.Status == "confirmed") {
    r.Malicious = r.Listed = true;
    r.Reason = listedReason(d);
    r.Category = d.Category;
    r.AlreadyKnown = true;
    r.DecisionSource = "legacy_status";
    r.Verdict = "malicious";
    r.DecisionRationale = "Legacy confirmed status is being used because no explicit effective decision was returned.";
  }
  return r;
}

// True when url names a scheme and it is one the client speaks; without one, or with another,
// the request cannot go out, which is a transport failure rather than a malformed URL.
bool speakable(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = url.substr(0, colon);
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  std::string lower = text::ToLower(scheme);
  return lower == "http" || lower == "https";
}

// The breaker's one line per opening and per closing, and its gauge. A failed probe leaves it
// open, which is no news: the failed lookups keep logging as they do (a few lines, then counts).
net::Breaker::ChangeFn breakerHook(const net::BreakerOptions& o, metrics::Gauge* open) {
  return [threshold = o.Threshold, openFor = std::chrono::duration<double>(o.OpenFor).count(), open](
             net::Breaker::State from, net::Breaker::State to) {
    using State = net::Breaker::State;
    if (open != nullptr) open->Set(to == State::kClosed ? 0 : 1);
    if (from == State::kClosed)
      LogWarnf("checker: reputation service unavailable after {} failed lookups in a row; lookups fail at once, "
               "a probe every {:g}s",
               threshold, openFor);
    else if (to == State::kClosed)
      Logf("checker: reputation service answers again; lookups resume");
  };
}

// What a lookup sent tells of the service, for the breaker.
enum class Outcome { kAnswered, kUnreachable, kNotSent };

Outcome outcomeOf(const expected<long, net::Failure>& status) {
  if (status) return Outcome::kAnswered;
  switch (status.error().kind) {
    case net::Failure::Kind::kTransport:  // resolving, connecting, TLS, no answer in time
    case net::Failure::Kind::kBody:       // the answer broke off or stalled
      return Outcome::kUnreachable;
    case net::Failure::Kind::kTooLarge:
    case net::Failure::Kind::kRedirects:
      return Outcome::kAnswered;
    case net::Failure::Kind::kDeadline:
    case net::Failure::Kind::kHeader:
    case net::Failure::Kind::kNotSent:
      break;
  }
  return Outcome::kNotSent;
}

}  // namespace

const Error& ErrServiceUnavailable() {
  static const Error e = Error::Sentinel("service unavailable");
  return e;
}

struct APIClient::Shared {
  explicit Shared(const APIClientOptions& o)
      : slots(o.maxTransfers), breaker(o.breaker, breakerHook(o.breaker, o.breakerOpen)) {}
  net::TransferSlots slots;
  net::Breaker breaker;
};

// What a probe sends, its own copy: the lookup that drew it has gone on without it.
struct APIClient::Probe {
  std::string url;
  Headers headers;
  std::string caFile;
};

APIClient::APIClient(net::HTTPClient& http, std::string baseURL, std::string apiKey, APIClientOptions options)
    : http_(http), baseURL_(std::move(baseURL)), apiKey_(std::move(apiKey)), keyHeader_{{"X-API-Key", apiKey_}},
      options_(std::move(options)), shared_(std::make_shared<Shared>(options_)) {
  // A new client's breaker starts closed; the gauge says so even when it replaces one (a reload)
  // whose breaker was open.
  if (options_.breakerOpen != nullptr) options_.breakerOpen->Set(0);
}

APIClient::~APIClient() = default;

net::awaitable<StatusOr<LookupResult>> APIClient::Lookup(Deadline deadline, std::string value) {
  if (!deadline.IsSet()) deadline = Deadline::After(options_.unsetDeadlineLimit);
  const bool keyed = !text::IsBlank(apiKey_);
  std::string_view base = baseURL_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url = fmt::format("{}{}{}", base, keyed ? "/api/v1/lookup/" : "/api/v1/public/lookup/", value);

  if (!speakable(url))
    co_return Fail(Wrap("api lookup", Errorf("invalid request URL {}", text::Quote(net::Redacted(url)))));
  if (!net::OriginOf(url)) co_return Fail(Errorf("invalid request URL {}", text::Quote(net::Redacted(url))));
  // A line break in the key would let it forge further headers.
  if (keyed && !net::ValidHeaderValue(apiKey_))
    co_return Fail(Wrap("api lookup", Error("invalid API key: not a valid header value")));
  if (deadline.Expired()) co_return Fail(Wrap("api lookup", ErrDeadlineExceeded()));

  using Admit = net::Breaker::Admit;
  const Admit admit = shared_->breaker.Allow();
  if (admit == Admit::kProbe) {
    auto p = std::make_shared<Probe>(Probe{url, keyed ? keyHeader_ : Headers{}, options_.caFile});
    net::asio::co_spawn(co_await net::asio::this_coro::executor, probe(shared_, http_, p, deadline), net::asio::detached);
  }
  if (admit != Admit::kCall) co_return Fail(Wrap("api lookup", ErrServiceUnavailable()));

  std::string body;
  auto status = co_await send(*shared_, http_,
                              {.url = url,
                               .headers = keyed ? &keyHeader_ : nullptr,
                               .body200 = &body,
                               .bodyLimit = kMaxAnswer,
                               .caFile = options_.caFile},
                              deadline, admit);
  if (!status && status.error().kind == net::Failure::Kind::kNotSent)
    co_return Fail(Wrap("api lookup", ErrServiceUnavailable()));
  if (!status) {
    using Kind = net::Failure::Kind;
    const net::Failure& f = status.error();
    const char* step = f.kind == Kind::kBody || f.kind == Kind::kTooLarge ? "api decode" : "api lookup";
    if (f.kind == Kind::kTooLarge) co_return Fail(Wrap(step, Errorf("answer larger than {} bytes", kMaxAnswer)));
    // A timeout reads as the deadline itself, not in the transport's words.
    co_return Fail(Wrap(step, f.timedOut ? ErrDeadlineExceeded() : f.ToError()));
  }
  if (*status == 404) co_return LookupResult{};  // the service does not know the indicator
  if (*status != 200) co_return Fail(Errorf("api returned {}", *status));
  auto env = decodeEnvelope(body);
  if (!env) co_return Fail(Wrap("api decode", env.error()));
  co_return mapAnswer(*env);
}

net::awaitable<expected<long, net::Failure>> APIClient::send(Shared& s, net::HTTPClient& http, net::Request req,
                                                            Deadline deadline, net::Breaker::Admit admit) {
  using Admit = net::Breaker::Admit;
  using R = expected<long, net::Failure>;
  std::optional<net::TransferSlots::Slot> slot = co_await s.slots.Acquire(deadline);
  if (!slot) {
    if (admit == Admit::kProbe) s.breaker.Record(admit, false);
    co_return R(unexpected<net::Failure>(
        net::Failure{net::Failure::Kind::kDeadline, net::Redacted(req.url), "deadline exceeded", true}));
  }
  // The breaker may have opened while this lookup waited in line.
  if (admit == Admit::kCall && s.breaker.Current() != net::Breaker::State::kClosed)
    co_return R(unexpected<net::Failure>(net::Failure{net::Failure::Kind::kNotSent, net::Redacted(req.url), ""}));
  auto status = co_await http.Exchange(req, deadline);
  slot.reset();
  switch (outcomeOf(status)) {
    case Outcome::kAnswered: s.breaker.Record(admit, true); break;
    case Outcome::kUnreachable: s.breaker.Record(admit, false); break;
    case Outcome::kNotSent:
      if (admit == Admit::kProbe) s.breaker.Record(admit, false);  // it must not stay out
      break;
  }
  co_return status;
}

net::awaitable<void> APIClient::probe(std::shared_ptr<Shared> s, net::HTTPClient& http, std::shared_ptr<Probe> p,
                                      Deadline deadline) {
  // Only the answer's status matters.
  (void)co_await send(*s, http,
                      {.url = p->url, .headers = p->headers.empty() ? nullptr : &p->headers, .caFile = p->caFile},
                      deadline, net::Breaker::Admit::kProbe);
}

std::unique_ptr<APIClient> NewAPIClient(net::HTTPClient& http, std::string baseURL, std::string apiKey,
                                        APIClientOptions options) {
  return std::make_unique<APIClient>(http, std::move(baseURL), std::move(apiKey), std::move(options));
}

StatusOr<LookupResult> decodeLookupAnswer(std::string_view body) {
  auto env = decodeEnvelope(body);
  if (!env) return Fail(env.error());
  return mapAnswer(*env);
}

}  // namespace korvo::checker
