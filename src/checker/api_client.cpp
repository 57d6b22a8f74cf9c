#include "checker/api_client.h"

#include <curl/curl.h>

#include <optional>

#include "base/json_key.h"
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

// A reader for one JSON value that validates everything it passes over but converts only what
// the answer documents use. Values under keys the agent ignores need only be well-formed: a
// number of any size, a lone surrogate escape, nesting of any depth are all fine there. In a
// string that is used, a lone surrogate escape reads as U+FFFD.
class Reader {
 public:
  // key and stack are scratch storage, reused from one answer to the next.
  Reader(std::string_view in, std::string& key, std::string& stack)
      : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()), key_(key), stack_(stack) {}

  // The first syntax error ends reading; the first type mismatch is kept while reading goes on,
  // so a later syntax error still wins.
  std::optional<Error> syntaxErr, typeErr;
  bool ok() const { return !syntaxErr; }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool atEnd() { return ws(), p_ == end_; }
  char peek() { return ws(), p_ < end_ ? *p_ : '\0'; }

  // Reads the object at the cursor, calling member(key) with the cursor on each member's value;
  // member must consume the value. Keys are decoded; key views last until the next key.
  template <class Member>
  bool Members(Member member) {
    if (!expect('{')) return false;
    if (peek() == '}') return ++p_, true;
    for (;;) {
      if (!objectKey(&key_)) return false;
      member(std::string_view(key_));
      if (!ok()) return false;
      char c = peek();
      if (c == ',') {
        ++p_;
        continue;
      }
      if (c == '}') return ++p_, true;
      return unexpected();
    }
  }

  // The field's value as a text; null leaves out unchanged.
  void String(std::string_view field, std::string& out) {
    char c = peek();
    if (c == 'n') return (void)literal("null");
    if (c != '"') return mismatch(field, "string");
    out.clear();
    string(&out);
  }
  void Bool(std::string_view field, bool& out) {
    char c = peek();
    if (c == 'n') return (void)literal("null");
    if (c == 't' || c == 'f') {
      if (literal(c == 't' ? "true" : "false")) out = c == 't';
      return;
    }
    mismatch(field, "bool");
  }
  // null resets out; an object fills it (a repeated key fills the same record again).
  template <class T, class Fill>
  void Object(std::string_view field, std::optional<T>& out, Fill fill) {
    char c = peek();
    if (c == 'n') {
      if (literal("null")) out.reset();
      return;
    }
    if (c != '{') return mismatch(field, "object");
    if (!out) out.emplace();
    Members([&](std::string_view k) { fill(k, *out); });
  }

  // Passes over one value of any kind and depth, checking that it is well-formed.
  bool Skip() {
    stack_.clear();  // '{' or '[' per open container
    for (;;) {
      char c = peek();
      if (c == '{' || c == '[') {
        ++p_;
        char close = c == '{' ? '}' : ']';
        if (peek() == close) {
          ++p_;
        } else {
          stack_.push_back(c);
          if (c == '{' && !objectKey(nullptr)) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      for (;;) {  // after a value: close what ends here, or go on to the next element
        if (stack_.empty()) return true;
        char open = stack_.back();
        c = peek();
        if (c == ',') {
          ++p_;
          if (open == '{' && !objectKey(nullptr)) return false;
          break;
        }
        if (c != (open == '{' ? '}' : ']')) return unexpected();
        ++p_;
        stack_.pop_back();
      }
    }
  }

  // The kind of the value at the cursor, for messages.
  const char* kindHere() {
    switch (peek()) {
      case '{': return "object";
      case '[': return "array";
      case '"': return "string";
      case 't': case 'f': return "bool";
      case 'n': return "null";
      default: return "number";
    }
  }

 private:
  void mismatch(std::string_view field, std::string_view want) {
    if (!typeErr) typeErr = Errorf("cannot use JSON {} as {} for \"{}\"", kindHere(), want, field);
    Skip();
  }
  bool syntax(std::string msg) {
    if (!syntaxErr) syntaxErr = Error(std::move(msg));
    p_ = end_;
    return false;
  }
  bool eof() { return syntax("unexpected end of JSON input"); }
  bool unexpected() {
    if (p_ >= end_) return eof();
    return syntax(fmt::format("invalid character {} at offset {}", text::Quote(std::string_view(p_, 1)), p_ - begin_));
  }
  bool expect(char c) {
    if (peek() != c) return unexpected();
    return ++p_, true;
  }
  bool objectKey(std::string* out) {
    if (peek() != '"') return unexpected();
    if (!string(out)) return false;
    return expect(':');
  }
  bool literal(std::string_view word) {
    if (size_t(end_ - p_) < word.size()) {
      if (std::string_view(p_, end_ - p_) == word.substr(0, end_ - p_)) return eof();
    } else if (std::string_view(p_, word.size()) == word) {
      p_ += word.size();
      return true;
    }
    while (!word.empty() && p_ < end_ && *p_ == word[0]) ++p_, word.remove_prefix(1);  // at the first wrong byte
    return unexpected();
  }
  bool scalar() {
    char c = peek();
    if (c == '"') return string(nullptr);
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return unexpected();
  }
  // The number's syntax only; its value is never needed.
  bool number() {
    auto digits = [&] {
      const char* s = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ > s;
    };
    if (*p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return unexpected();
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return unexpected();
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return unexpected();
    }
    return true;
  }
  static void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xc0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += char(0xe0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3f));
      out += char(0x80 | (cp & 0x3f));
    } else {
      out += char(0xf0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3f));
      out += char(0x80 | ((cp >> 6) & 0x3f));
      out += char(0x80 | (cp & 0x3f));
    }
  }
  bool hex4(uint32_t& cp) {
    if (end_ - p_ < 4) return eof();
    cp = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      char c = *p_;
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) return unexpected();
      cp = cp << 4 | uint32_t(v);
    }
    return true;
  }
  // The length of the well-formed UTF-8 sequence at s (non-ASCII lead byte), or 0.
  static size_t utf8Length(const unsigned char* s, const unsigned char* end) {
    size_t n = s[0] >= 0xf0 ? 4 : s[0] >= 0xe0 ? 3 : s[0] >= 0xc2 ? 2 : 0;
    if (n == 0 || s[0] > 0xf4 || size_t(end - s) < n) return 0;
    for (size_t i = 1; i < n; ++i)
      if ((s[i] & 0xc0) != 0x80) return 0;
    if (n == 3 && ((s[0] == 0xe0 && s[1] < 0xa0) || (s[0] == 0xed && s[1] >= 0xa0))) return 0;  // overlong, surrogate
    if (n == 4 && ((s[0] == 0xf0 && s[1] < 0x90) || (s[0] == 0xf4 && s[1] >= 0x90))) return 0;  // overlong, > U+10FFFF
    return n;
  }
  // The string at the cursor, decoded into *out when out is given.
  bool string(std::string* out) {
    if (out != nullptr) out->clear();
    ++p_;  // the opening quote
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80)
        ++p_;
      if (out != nullptr) out->append(run, p_ - run);
      if (p_ == end_) return eof();
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') return ++p_, true;
      if (c < 0x20) return unexpected();
      if (c >= 0x80) {
        size_t n = utf8Length(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return syntax(fmt::format("invalid UTF-8 in string at offset {}", p_ - begin_));
        if (out != nullptr) out->append(p_, n);
        p_ += n;
        continue;
      }
      ++p_;  // the backslash
      if (p_ == end_) return eof();
      char e = *p_++;
      uint32_t cp = 0;
      switch (e) {
        case '"': case '\\': case '/': cp = uint32_t(e); break;
        case 'b': cp = '\b'; break;
        case 'f': cp = '\f'; break;
        case 'n': cp = '\n'; break;
        case 'r': cp = '\r'; break;
        case 't': cp = '\t'; break;
        case 'u': {
          if (!hex4(cp)) return false;
          if (cp >= 0xd800 && cp < 0xdc00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo >= 0xdc00 && lo < 0xe000) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            } else {
              p_ = save;  // the next escape stands on its own
            }
          }
          if (cp >= 0xd800 && cp < 0xe000) cp = 0xfffd;  // a lone surrogate is still text
          break;
        }
        default: --p_; return unexpected();
      }
      if (out != nullptr) appendUTF8(*out, cp);
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string& key_;
  std::string& stack_;
};

void fillEffective(Reader& r, std::string_view k, apiEffectiveDecision& e) {
  if (json::KeyMatches(k, "source")) r.String("effective_decision.source", e.Source);
  else if (json::KeyMatches(k, "verdict")) r.String("effective_decision.verdict", e.Verdict);
  else if (json::KeyMatches(k, "listed")) r.Bool("effective_decision.listed", e.Listed);
  else if (json::KeyMatches(k, "rationale")) r.String("effective_decision.rationale", e.Rationale);
  else r.Skip();
}

void fillScoring(Reader& r, std::string_view k, apiScoringSummary& s) {
  if (json::KeyMatches(k, "source")) r.String("scoring.source", s.Source);
  else if (json::KeyMatches(k, "model_version")) r.String("scoring.model_version", s.ModelVersion);
  else if (json::KeyMatches(k, "verdict")) r.String("scoring.verdict", s.Verdict);
  else if (json::KeyMatches(k, "score")) r.String("scoring.score", s.Score);
  else if (json::KeyMatches(k, "confidence")) r.String("scoring.confidence", s.Confidence);
  else if (json::KeyMatches(k, "needs_manual_review")) r.Bool("scoring.needs_manual_review", s.NeedsManualReview);
  else if (json::KeyMatches(k, "reason_summary")) r.String("scoring.reason_summary", s.ReasonSummary);
  else r.Skip();
}

void fillData(Reader& r, std::string_view k, apiLookupData& data) {
  if (json::KeyMatches(k, "status")) r.String("data.status", data.Status);
  else if (json::KeyMatches(k, "confidence")) r.String("data.confidence", data.Confidence);
  else if (json::KeyMatches(k, "ioc_type")) r.String("data.ioc_type", data.IOCType);
  else if (json::KeyMatches(k, "category")) r.String("data.category", data.Category);
  else if (json::KeyMatches(k, "effective_decision"))
    r.Object("data.effective_decision", data.EffectiveDecision,
             [&r](std::string_view k2, apiEffectiveDecision& e) { fillEffective(r, k2, e); });
  else if (json::KeyMatches(k, "scoring"))
    r.Object("data.scoring", data.Scoring, [&r](std::string_view k2, apiScoringSummary& s) { fillScoring(r, k2, s); });
  else r.Skip();
}

// Reads the first JSON value of body; anything after it is never looked at.
Result<apiEnvelope> decodeEnvelope(std::string_view body) {
  thread_local std::string key, stack;
  Reader r(body, key, stack);
  apiEnvelope env;
  if (r.atEnd()) return Fail("unexpected end of JSON input");
  char c = r.peek();
  if (c == '{') {
    r.Members([&](std::string_view k) {
      if (json::KeyMatches(k, "data"))
        r.Object("data", env.Data, [&r](std::string_view k2, apiLookupData& d) { fillData(r, k2, d); });
      else
        r.Skip();
    });
  } else {
    const char* kind = r.kindHere();
    if (r.Skip() && c != 'n') return Fail(Errorf("cannot use JSON {} as the answer object", kind));
  }
  if (r.syntaxErr) return Fail(*r.syntaxErr);
  if (r.typeErr) return Fail(*r.typeErr);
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
