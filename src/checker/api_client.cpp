#include "checker/api_client.h"

#include <curl/curl.h>

#include <optional>

#include "base/json_reader.h"
#include "base/product.h"
#include "base/text.h"
#include "httpclient/exchange.h"
#include "net/origin.h"

namespace korvo::checker {
namespace {

constexpr size_t kMaxAnswer = 4 << 20;  // a lookup answer is a few hundred bytes
constexpr size_t kKeptBody = 64 << 10;  // answer storage an idle handle may keep
constexpr size_t kMaxIdleHandles = 64;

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
Result<apiEnvelope> decodeEnvelope(std::string_view body) {
  apiEnvelope env;
  if (Status st = json::Decode(body, env, kEnvelopeFields, "the answer object", false); !st) return Fail(st.error());
  return env;
}

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

std::string labelled(std::string_view text) { return fmt::format("{}: {}", kServiceLabel, text); }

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
    if (r.DecisionSource.empty()) r.DecisionSource = "effective_decision";
    applyScoring(d, r);
    r.Reason = r.Malicious ? listedReason(d) : contextReason(d);
    return r;
  }
  if (d.Scoring) {
    r.Category = d.Category;
    r.AlreadyKnown = true;
    applyScoring(d, r);
    if (r.DecisionSource.empty()) r.DecisionSource = "scoring";
    r.Reason = contextReason(d);
    return r;
  }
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

// ---------------------------------------------------------------------------------------------
// Transport.

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
  static_cast<std::mutex*>(userptr)[data].lock();
}
void unlockShared(CURL*, curl_lock_data data, void* userptr) { static_cast<std::mutex*>(userptr)[data].unlock(); }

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

}  // namespace

struct APIClient::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

struct APIClient::Handle {
  explicit Handle(const httpclient::HandleOptions& o) : http(o) { http.CaptureBody(&body, kMaxAnswer); }
  httpclient::Handle http;
  std::string body;  // the last answer; its storage is reused by the next lookup
};

APIClient::APIClient(std::string baseURL, std::string apiKey, APIClientOptions options)
    : baseURL_(std::move(baseURL)), apiKey_(std::move(apiKey)), keyHeader_{{"X-API-Key", apiKey_}},
      options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  net::GlobalInit();
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, lockShared);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, unlockShared);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_->locks);
  // Connections are not shared: this libcurl cannot use a shared connection cache from several
  // threads at once. Each pooled handle keeps its own.
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

APIClient::~APIClient() {
  pool_.clear();  // every easy handle before the share handle
  curl_share_cleanup(shared_->share);
}

std::unique_ptr<APIClient::Handle> APIClient::borrow() {
  {
    std::lock_guard lock(poolMu_);
    if (!pool_.empty()) {
      auto h = std::move(pool_.back());
      pool_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>(httpclient::HandleOptions{.share = shared_->share, .caFile = options_.caFile});
  if (!h->http.Valid()) return nullptr;
  return h;
}

void APIClient::giveBack(std::unique_ptr<Handle> h) {
  // An unusually large answer does not stay allocated in an idle handle.
  if (h->body.capacity() > kKeptBody) std::string().swap(h->body);
  std::lock_guard lock(poolMu_);
  if (pool_.size() < kMaxIdleHandles) pool_.push_back(std::move(h));
}

Result<LookupResult> APIClient::Lookup(Deadline deadline, std::string_view value) {
  if (!deadline.IsSet()) deadline = Deadline::After(options_.unsetDeadlineLimit);
  const bool keyed = !text::IsBlank(apiKey_);
  std::string_view base = baseURL_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url = fmt::format("{}{}{}", base, keyed ? "/api/v1/lookup/" : "/api/v1/public/lookup/", value);

  if (!speakable(url)) return Fail(Wrap("api lookup", Errorf("invalid request URL {}", text::Quote(url))));
  if (!net::OriginOf(url)) return Fail(Errorf("invalid request URL {}", text::Quote(url)));
  // A line break in the key would let it forge further headers.
  if (keyed && !net::ValidHeaderValue(apiKey_))
    return Fail(Wrap("api lookup", Error("invalid API key: not a valid header value")));
  if (deadline.Expired()) return Fail(Wrap("api lookup", ErrDeadlineExceeded()));

  auto h = borrow();
  if (!h) return Fail(Wrap("api lookup", Error("cannot create HTTP handle")));
  auto status = httpclient::Exchange(h->http, {.url = url, .headers = keyed ? &keyHeader_ : nullptr}, deadline);

  Result<LookupResult> out = LookupResult{};
  if (!status) {
    using Kind = httpclient::Failure::Kind;
    const httpclient::Failure& f = status.error();
    const char* step = f.kind == Kind::kBody || f.kind == Kind::kTooLarge ? "api decode" : "api lookup";
    if (f.kind == Kind::kTooLarge)
      out = Fail(Wrap(step, Errorf("answer larger than {} bytes", kMaxAnswer)));
    else if (f.timedOut)
      out = Fail(Wrap(step, ErrDeadlineExceeded()));
    else
      out = Fail(Wrap(step, Error(f.text)));
  } else if (*status == 404) {
    // no answer: the service does not know the indicator
  } else if (*status != 200) {
    out = Fail(Errorf("api returned {}", *status));
  } else if (auto env = decodeEnvelope(h->body); !env) {
    out = Fail(Wrap("api decode", env.error()));
  } else {
    out = mapAnswer(*env);
  }
  giveBack(std::move(h));
  return out;
}

std::unique_ptr<APIClient> NewAPIClient(std::string baseURL, std::string apiKey, APIClientOptions options) {
  return std::make_unique<APIClient>(std::move(baseURL), std::move(apiKey), std::move(options));
}

Result<LookupResult> decodeLookupAnswer(std::string_view body) {
  auto env = decodeEnvelope(body);
  if (!env) return Fail(env.error());
  return mapAnswer(*env);
}

}  // namespace korvo::checker
