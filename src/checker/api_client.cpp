#include "checker/api_client.h"

#include <curl/curl.h>

#include <simdjson.h>

#include <optional>

#include "base/json_key.h"
#include "base/product.h"
#include "base/text.h"
#include "httpclient/origin.h"

namespace korvo::checker {
namespace {

constexpr size_t kMaxAnswer = 4 << 20;  // a lookup answer is a few hundred bytes
constexpr int kMaxRedirects = 10;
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

const char* kindName(simdjson::dom::element_type t) {
  using T = simdjson::dom::element_type;
  switch (t) {
    case T::ARRAY: return "array";
    case T::OBJECT: return "object";
    case T::INT64: case T::UINT64: case T::DOUBLE: return "number";
    case T::STRING: return "string";
    case T::BOOL: return "bool";
    case T::NULL_VALUE: return "null";
  }
  return "value";
}

class Decoder {
 public:
  // The first type mismatch, if any; decoding goes on so every key is looked at.
  std::optional<Error> err;

  void String(simdjson::dom::element v, std::string_view field, std::string& out) {
    if (v.is_null()) return;  // null leaves the field as it was
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS) return mismatch(v, field, "string");
    out.assign(s);
  }
  void Bool(simdjson::dom::element v, std::string_view field, bool& out) {
    if (v.is_null()) return;
    bool b;
    if (v.get_bool().get(b) != simdjson::SUCCESS) return mismatch(v, field, "bool");
    out = b;
  }
  template <class T, class Fill>
  void Object(simdjson::dom::element v, std::string_view field, std::optional<T>& out, Fill fill) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    simdjson::dom::object obj;
    if (v.get_object().get(obj) != simdjson::SUCCESS) return mismatch(v, field, "object");
    if (!out) out.emplace();  // a repeated key fills the same record again
    for (auto f : obj) fill(f.key, f.value, *out);
  }

 private:
  void mismatch(simdjson::dom::element v, std::string_view field, std::string_view want) {
    if (!err) err = Errorf("cannot use JSON {} as {} for \"{}\"", kindName(v.type()), want, field);
  }
};

void fillEffective(Decoder& d, std::string_view k, simdjson::dom::element v, apiEffectiveDecision& e) {
  if (json::KeyMatches(k, "source")) d.String(v, "effective_decision.source", e.Source);
  else if (json::KeyMatches(k, "verdict")) d.String(v, "effective_decision.verdict", e.Verdict);
  else if (json::KeyMatches(k, "listed")) d.Bool(v, "effective_decision.listed", e.Listed);
  else if (json::KeyMatches(k, "rationale")) d.String(v, "effective_decision.rationale", e.Rationale);
}

void fillScoring(Decoder& d, std::string_view k, simdjson::dom::element v, apiScoringSummary& s) {
  if (json::KeyMatches(k, "source")) d.String(v, "scoring.source", s.Source);
  else if (json::KeyMatches(k, "model_version")) d.String(v, "scoring.model_version", s.ModelVersion);
  else if (json::KeyMatches(k, "verdict")) d.String(v, "scoring.verdict", s.Verdict);
  else if (json::KeyMatches(k, "score")) d.String(v, "scoring.score", s.Score);
  else if (json::KeyMatches(k, "confidence")) d.String(v, "scoring.confidence", s.Confidence);
  else if (json::KeyMatches(k, "needs_manual_review")) d.Bool(v, "scoring.needs_manual_review", s.NeedsManualReview);
  else if (json::KeyMatches(k, "reason_summary")) d.String(v, "scoring.reason_summary", s.ReasonSummary);
}

void fillData(Decoder& d, std::string_view k, simdjson::dom::element v, apiLookupData& data) {
  if (json::KeyMatches(k, "status")) d.String(v, "data.status", data.Status);
  else if (json::KeyMatches(k, "confidence")) d.String(v, "data.confidence", data.Confidence);
  else if (json::KeyMatches(k, "ioc_type")) d.String(v, "data.ioc_type", data.IOCType);
  else if (json::KeyMatches(k, "category")) d.String(v, "data.category", data.Category);
  else if (json::KeyMatches(k, "effective_decision"))
    d.Object(v, "data.effective_decision", data.EffectiveDecision,
             [&d](std::string_view k2, simdjson::dom::element v2, apiEffectiveDecision& e) { fillEffective(d, k2, v2, e); });
  else if (json::KeyMatches(k, "scoring"))
    d.Object(v, "data.scoring", data.Scoring,
             [&d](std::string_view k2, simdjson::dom::element v2, apiScoringSummary& s) { fillScoring(d, k2, v2, s); });
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The extent of the first JSON value in body when it is an object, found by matching braces
// outside strings; simdjson then validates it. Anything after it is never looked at.
Result<std::optional<std::string_view>> firstObject(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && isJSONSpace(body[i])) ++i;
  if (i == body.size()) return Fail("unexpected end of JSON input");
  std::string_view rest = body.substr(i);
  if (rest.starts_with("null")) return std::optional<std::string_view>();  // decodes to nothing
  if (rest[0] != '{') {
    return Fail(Errorf("cannot use JSON {} as the answer object",
                       rest[0] == '[' ? "array" : rest[0] == '"' ? "string" : "value"));
  }
  int depth = 0;
  bool inString = false;
  for (size_t j = 0; j < rest.size(); ++j) {
    char c = rest[j];
    if (inString) {
      if (c == '\\') ++j;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return std::optional<std::string_view>(rest.substr(0, j + 1));
    }
  }
  return Fail("unexpected end of JSON input");
}

Result<apiEnvelope> decodeEnvelope(std::string_view body) {
  auto extent = firstObject(body);
  if (!extent) return Fail(extent.error());
  apiEnvelope env;
  if (!*extent) return env;
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto e = parser.parse(simdjson::padded_string(**extent)).get(root); e != simdjson::SUCCESS)
    return Fail(Error(simdjson::error_message(e)));
  simdjson::dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return Fail("cannot use JSON value as the answer object");
  Decoder d;
  for (auto f : obj) {
    if (!json::KeyMatches(f.key, "data")) continue;
    d.Object(f.value, "data", env.Data,
             [&d](std::string_view k, simdjson::dom::element v, apiLookupData& data) { fillData(d, k, v, data); });
  }
  if (d.err) return Fail(*d.err);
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

size_t writeBody(char* data, size_t size, size_t n, void* userdata);

}  // namespace

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("deadline exceeded");
  return e;
}

struct APIClient::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

struct APIClient::Handle {
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string body;
  bool tooLarge = false;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

namespace {

size_t writeBody(char* data, size_t size, size_t n, void* userdata) {
  auto* h = static_cast<APIClient::Handle*>(userdata);
  long status = 0;
  curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return size * n;  // only a 200 answer is read
  if (h->body.size() + size * n > kMaxAnswer) {
    h->tooLarge = true;
    return 0;  // aborts the transfer
  }
  h->body.append(data, size * n);
  return size * n;
}

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
  static_cast<std::mutex*>(userptr)[data].lock();
}
void unlockShared(CURL*, curl_lock_data data, void* userptr) { static_cast<std::mutex*>(userptr)[data].unlock(); }

}  // namespace

APIClient::APIClient(std::string baseURL, std::string apiKey, APIClientOptions options)
    : baseURL_(std::move(baseURL)), apiKey_(std::move(apiKey)), options_(std::move(options)),
      shared_(std::make_unique<Shared>()) {
  httpclient::GlobalInit();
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
  auto h = std::make_unique<Handle>();
  h->easy = curl_easy_init();
  if (h->easy == nullptr) return nullptr;
  CURL* e = h->easy;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, h.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // Redirects are followed by Lookup itself, so it can decide per hop whether the key may go.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (!options_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());
  return h;
}

void APIClient::giveBack(std::unique_ptr<Handle> h) {
  std::lock_guard lock(poolMu_);
  if (pool_.size() < kMaxIdleHandles) pool_.push_back(std::move(h));
}

Result<LookupResult> APIClient::Lookup(Deadline deadline, std::string_view value) {
  const bool keyed = !text::IsBlank(apiKey_);
  std::string_view base = baseURL_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url = fmt::format("{}{}{}", base, keyed ? "/api/v1/lookup/" : "/api/v1/public/lookup/", value);

  auto origin = httpclient::OriginOf(url);
  if (!origin) return Fail(Errorf("invalid request URL {}", text::Quote(url)));
  std::string keyHeader;
  if (keyed) {
    // A line break in the key would let it forge further headers.
    if (!httpclient::ValidHeaderValue(apiKey_)) return Fail("invalid API key: not a valid header value");
    keyHeader = "X-API-Key: " + apiKey_;
  }
  if (deadline.Expired()) return Fail(Wrap("api lookup", ErrDeadlineExceeded()));

  auto h = borrow();
  if (!h) return Fail(Wrap("api lookup", Error("cannot create HTTP handle")));
  CURL* e = h->easy;
  curl_slist* headers = keyed ? curl_slist_append(nullptr, keyHeader.c_str()) : nullptr;

  Result<LookupResult> out = LookupResult{};
  std::string current = url;
  for (int hop = 0;; ++hop) {
    auto sameOrigin = httpclient::OriginOf(current);
    bool sendKey = keyed && sameOrigin && *sameOrigin == *origin;
    h->body.clear();
    h->tooLarge = false;
    h->errbuf[0] = 0;
    curl_easy_setopt(e, CURLOPT_URL, current.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, sendKey ? headers : nullptr);
    long timeoutMs = 0;
    if (deadline.IsSet()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.Remaining()).count();
      if (left <= 0) {
        out = Fail(Wrap("api lookup", ErrDeadlineExceeded()));
        break;
      }
      timeoutMs = long(left);
    }
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);

    CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_WRITE_ERROR && h->tooLarge) {
      out = Fail(Wrap("api decode", Errorf("answer larger than {} bytes", kMaxAnswer)));
      break;
    }
    if (rc != CURLE_OK) {
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        out = Fail(Wrap("api lookup", ErrDeadlineExceeded()));
      } else {
        std::string msg = h->errbuf[0] != 0 ? h->errbuf : curl_easy_strerror(rc);
        out = Fail(Wrap("api lookup", Error(msg)));
      }
      break;
    }
    char* location = nullptr;
    if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
      if (hop + 1 > kMaxRedirects) {
        out = Fail(Wrap("api lookup", Errorf("stopped after {} redirects", kMaxRedirects)));
        break;
      }
      current = location;
      continue;
    }
    if (status == 404) break;
    if (status != 200) {
      out = Fail(Errorf("api returned {}", status));
      break;
    }
    auto env = decodeEnvelope(h->body);
    if (!env) {
      out = Fail(Wrap("api decode", env.error()));
      break;
    }
    out = mapAnswer(*env);
    break;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  h->body.clear();
  h->body.shrink_to_fit();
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
