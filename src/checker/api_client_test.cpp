// The reputation client against a local stand-in of the service.
#include "checker/api_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "base/product.h"
#include "base/text.h"
#include "metrics/metric.h"
#include "testing/http_server.h"
#include "testing/json_cases.h"
#include "testing/log_capture.h"
#include "testing/process.h"
#include "net/stack.h"

namespace korvo::checker {
namespace {

using namespace std::chrono_literals;
using korvo::testing::HTTPRequest;
using korvo::testing::HTTPResponse;
using korvo::testing::HTTPServer;

const std::string kLabel(kServiceLabel);

// A client on a loop of its own, asked from the test's thread.
struct SyncClient {
  SyncClient(std::string base, std::string key, APIClientOptions o)
      : client(checker::NewAPIClient(net.http, std::move(base), std::move(key), std::move(o))) {}
  StatusOr<LookupResult> Lookup(Deadline d, std::string value) { return net.Run(client->Lookup(d, std::move(value))); }
  net::Stack net;
  std::unique_ptr<APIClient> client;
};
std::unique_ptr<SyncClient> NewAPIClient(std::string base, std::string key, APIClientOptions o = {}) {
  return std::make_unique<SyncClient>(std::move(base), std::move(key), std::move(o));
}

class APIClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The client honours the proxy environment; these tests talk to 127.0.0.1 directly.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(v);
  }
  static Deadline Soon() { return Deadline::After(10s); }
};

TEST_F(APIClientTest, KeyedAndPublicPaths) {
  HTTPServer srv;
  srv.Handle("/api/v1/*", HTTPResponse{.status = 404});
  struct Case {
    std::string base, key, wantPath;
    std::optional<std::string> wantHeader;
  } cases[] = {
      {srv.URL(), "secret", "/api/v1/lookup/abc", "secret"},
      {srv.URL() + "//", "secret", "/api/v1/lookup/abc", "secret"},
      {srv.URL() + "/", " spaced key ", "/api/v1/lookup/abc", " spaced key "},
      {srv.URL(), "", "/api/v1/public/lookup/abc", std::nullopt},
      {srv.URL() + "/", "   ", "/api/v1/public/lookup/abc", std::nullopt},
  };
  for (const auto& c : cases) {
    srv.ClearRequests();
    auto client = NewAPIClient(c.base, c.key);
    auto r = client->Lookup(Soon(), "abc");
    ASSERT_TRUE(r.has_value()) << c.base << ": " << r.error().Message();
    EXPECT_EQ(*r, LookupResult{});
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, c.wantPath) << c.base;
    EXPECT_EQ(reqs[0].Header("X-API-Key").has_value(), c.wantHeader.has_value()) << text::Quote(c.key);
    if (c.wantHeader) {  // sent exactly as configured, surrounding spaces included
      EXPECT_NE(reqs[0].head.find("\r\nX-API-Key: " + *c.wantHeader + "\r\n"), std::string::npos) << reqs[0].head;
    }
    EXPECT_EQ(reqs[0].body, "");
  }
}

TEST_F(APIClientTest, StatusAndBodyHandling) {
  HTTPServer srv;
  auto client = NewAPIClient(srv.URL(), "k");
  struct Case {
    int status;
    std::string body;
    std::string wantError;  // empty: no error and an empty result; a prefix ending in ": "
  } cases[] = {
      {404, "{not json", ""},
      {200, "{}", ""},
      {200, R"({"data": null})", ""},
      {200, " null ", ""},
      {204, "", "api returned 204"},
      {500, R"({"data":{"status":"confirmed"}})", "api returned 500"},
      {403, "", "api returned 403"},
      {200, "", "api decode: "},
      {200, R"({"data":{"scoring":{"score":87}}})", "api decode: "},
      {200, R"({"data":)", "api decode: "},
      {200, R"([{"data":null}])", "api decode: "},
  };
  for (const auto& c : cases) {
    srv.Handle("/api/v1/lookup/key", HTTPResponse{.status = c.status, .body = c.body});
    auto r = client->Lookup(Soon(), "key");
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.has_value()) << c.status << " " << c.body << ": " << r.error().Message();
      EXPECT_EQ(*r, LookupResult{});
    } else {
      ASSERT_FALSE(r.has_value()) << c.status << " " << c.body;
      if (c.wantError.ends_with(": ")) {
        EXPECT_TRUE(r.error().Message().starts_with(c.wantError)) << r.error().Message();
        EXPECT_NE(r.error().Cause(), nullptr);
      } else {
        EXPECT_EQ(r.error().Message(), c.wantError);
      }
    }
  }
  // A 200 answer is read in full and mapped.
  srv.Handle("/api/v1/lookup/key", HTTPResponse{.body = R"({"data":{"status":"confirmed","category":"spam"}})"});
  auto r = client->Lookup(Soon(), "key");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Malicious);
  EXPECT_EQ(r->Reason, kLabel + ": spam");
}

LookupResult decodeOK(const std::string& body) {
  auto r = decodeLookupAnswer(body);
  EXPECT_TRUE(r.has_value()) << body << ": " << r.error().Message();
  return r.value_or(LookupResult{});
}

TEST(DecodeLookupAnswer, LegacyConfirmed) {
  auto r = decodeOK(R"({"data":{"status":"confirmed"}})");
  LookupResult want;
  want.Malicious = want.Listed = want.AlreadyKnown = true;
  want.Reason = "sender listed in " + kLabel;
  want.DecisionSource = "legacy_status";
  want.Verdict = "malicious";
  want.DecisionRationale = "Legacy confirmed status is being used because no explicit effective decision was returned.";
  EXPECT_EQ(r, want);

  r = decodeOK(R"({"data":{"status":"confirmed","category":"phishing","confidence":"high","ioc_type":"domain"}})");
  EXPECT_EQ(r.Reason, kLabel + ": phishing");
  EXPECT_EQ(r.Category, "phishing");
  EXPECT_EQ(r.Confidence, "");  // the data's own confidence is not used

  for (std::string body : {R"({"data":{"status":"Confirmed"}})", R"({"data":{"status":" confirmed"}})",
                           R"({"data":{"category":"spam"}})"}) {
    EXPECT_EQ(decodeOK(body), LookupResult{}) << body;
  }
}

TEST(DecodeLookupAnswer, EffectiveDecision) {
  // Listed, no category, no scoring: the verdict with "_" as spaces.
  auto r = decodeOK(R"({"data":{"effective_decision":{"listed":true,"verdict":" known_bad_sender ","source":" policy "}}})");
  EXPECT_TRUE(r.Malicious);
  EXPECT_TRUE(r.Listed);
  EXPECT_TRUE(r.AlreadyKnown);
  EXPECT_EQ(r.Reason, kLabel + ": known bad sender");
  EXPECT_EQ(r.Verdict, "known_bad_sender");
  EXPECT_EQ(r.DecisionSource, "policy");

  // Not listed, blank rationale, nothing else: empty reason, still known.
  r = decodeOK(R"({"data":{"effective_decision":{"listed":false,"rationale":"  "}}})");
  LookupResult want;
  want.AlreadyKnown = true;
  want.DecisionSource = "effective_decision";
  EXPECT_EQ(r, want);

  // An empty object still counts as an effective decision.
  EXPECT_EQ(decodeOK(R"({"data":{"effective_decision":{}}})"), want);

  // Empty verdict takes the scoring's; the source is never replaced by the scoring's.
  r = decodeOK(R"({"data":{"effective_decision":{"listed":false,"source":"review","rationale":"seen before"},
      "scoring":{"source":"model","verdict":" suspicious ","score":" 61.5 ","confidence":"0.8",
                 "needs_manual_review":true,"model_version":"7"}}})");
  EXPECT_EQ(r.DecisionSource, "review");
  EXPECT_EQ(r.Verdict, "suspicious");
  EXPECT_EQ(r.Score, "61.5");
  EXPECT_EQ(r.Confidence, "0.8");
  EXPECT_TRUE(r.NeedsManualReview);
  EXPECT_EQ(r.Reason, kLabel + ": seen before");  // context reason: the rationale
  EXPECT_FALSE(r.Malicious);

  // Listed reason precedence: category, then the scoring summary, then the verdict.
  r = decodeOK(R"({"data":{"category":"malware","effective_decision":{"listed":true,"verdict":"x"},
      "scoring":{"reason_summary":"why"}}})");
  EXPECT_EQ(r.Reason, kLabel + ": malware");
  r = decodeOK(R"({"data":{"effective_decision":{"listed":true,"verdict":"x"},"scoring":{"reason_summary":" why "}}})");
  EXPECT_EQ(r.Reason, kLabel + ": why");
  EXPECT_EQ(r.ReasonSummary, "why");
  r = decodeOK(R"({"data":{"effective_decision":{"listed":true}}})");
  EXPECT_EQ(r.Reason, "sender listed in " + kLabel);

  // With a status "confirmed" as well, the effective decision rules.
  r = decodeOK(R"({"data":{"status":"confirmed","effective_decision":{"listed":false}}})");
  EXPECT_FALSE(r.Malicious);
  EXPECT_EQ(r.DecisionSource, "effective_decision");
}

TEST(DecodeLookupAnswer, ScoringOnly) {
  auto r = decodeOK(R"({"data":{"category":"spam","scoring":{"source":"  ","verdict":"benign","score":"12"}}})");
  EXPECT_FALSE(r.Malicious);
  EXPECT_FALSE(r.Listed);
  EXPECT_TRUE(r.AlreadyKnown);
  EXPECT_EQ(r.DecisionSource, "scoring");
  EXPECT_EQ(r.Verdict, "benign");
  EXPECT_EQ(r.Reason, kLabel + ": spam");  // context reason falls back to the category
  r = decodeOK(R"({"data":{"scoring":{"source":"ml","reason_summary":"new domain"}}})");
  EXPECT_EQ(r.DecisionSource, "ml");
  EXPECT_EQ(r.Reason, kLabel + ": new domain");
  r = decodeOK(R"({"data":{"scoring":{}}})");
  EXPECT_EQ(r.Reason, "");
  EXPECT_EQ(r.DecisionSource, "scoring");
}

TEST(DecodeLookupAnswer, DocumentRules) {
  // Keys match without regard to case; null is absent; unknown keys are ignored; data after the
  // first JSON value is not read.
  auto r = decodeOK(R"( {"DATA":{"Status":"confirmed","CATEGORY":null,"extra":[1,2,{"x":null}]},"other":5} trailing junk)");
  EXPECT_TRUE(r.Malicious);
  EXPECT_EQ(r.Category, "");
  r = decodeOK(R"({"data":{"effective_decision":null,"scoring":null,"status":"confirmed"}})");
  EXPECT_EQ(r.DecisionSource, "legacy_status");
  r = decodeOK(R"({"data":{"status":"confirmed","category":"a","category":null}})");  // null keeps the earlier value
  EXPECT_EQ(r.Category, "a");
  r = decodeOK(R"({"data":{"status":"confirmed"},"data":null})");
  EXPECT_EQ(r, LookupResult{});
  r = decodeOK("{\"data\":{\"\xc5\xbf" "tatus\":\"confirmed\"}}");  // long s folds to "s"
  EXPECT_TRUE(r.Malicious);
  r = decodeOK(R"({"data":{"status":"confirmed"}}{"data":null})");
  EXPECT_TRUE(r.Malicious);

  for (std::string body : {"", "   ", "{", R"({"data":5})", R"({"data":[]})", R"({"data":{"status":1}})",
                           R"({"data":{"scoring":{"score":87}}})", R"({"data":{"effective_decision":{"listed":"yes"}}})",
                           R"({"data":{"scoring":{"needs_manual_review":1}}})", R"({"data":{"scoring":[]}})",
                           R"({"data":{"category":true}})", R"("text")", "42", "[]", "true", "nul",
                           R"({"data":{"status":"confirmed",}})"}) {
    auto bad = decodeLookupAnswer(body);
    EXPECT_FALSE(bad.has_value()) << body;
  }
}

// The documents every JSON reader of the agent reads alike, here as answers under "category".
TEST(DecodeLookupAnswer, SharedJSONCases) {
  for (const auto& c : korvo::testing::JSONCases()) {
    std::string body = R"({"data":{)" + korvo::testing::JSONMember(c, "category") + R"(,"status":"confirmed"}})" + c.after;
    auto r = decodeLookupAnswer(body);
    EXPECT_EQ(r ? r->Category : korvo::testing::kRefused, c.lookup) << c.name;
    if (r) {
      EXPECT_TRUE(r->Malicious) << c.name;
    }
  }
}

TEST_F(APIClientTest, TransportFailures) {
  // Nothing listens on a port the server has just given up.
  std::string deadURL;
  {
    HTTPServer gone;
    deadURL = gone.URL();
  }
  auto r = NewAPIClient(deadURL, "k")->Lookup(Soon(), "key");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("api lookup: ")) << r.error().Message();

  HTTPServer srv;
  srv.Handle("/api/v1/lookup/slow", HTTPResponse{.body = "{}", .delay = 5s});
  auto client = NewAPIClient(srv.URL(), "k");
  // A deadline that has passed fails at once, without a request.
  r = client->Lookup(Deadline::After(-1s), "key");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(r.error().Message(), "api lookup: deadline exceeded");
  EXPECT_EQ(srv.RequestCount(), 0u);
  // A slow answer is cut off at the deadline.
  auto start = std::chrono::steady_clock::now();
  r = client->Lookup(Deadline::After(300ms), "slow");
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Message();
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 3s);
}

TEST_F(APIClientTest, FailuresWhileReadingTheAnswer) {
  const std::string confirmed = R"({"data":{"status":"confirmed","category":"spam"}})";
  HTTPServer srv;
  srv.Handle("/api/v1/lookup/cut", HTTPResponse{.body = confirmed, .truncateBodyAt = 10});
  srv.Handle("/api/v1/lookup/stall", HTTPResponse{.body = confirmed, .bodyDelay = 5s});
  srv.Handle("/api/v1/lookup/slow", HTTPResponse{.body = confirmed, .delay = 5s});
  auto client = NewAPIClient(srv.URL(), "k");
  // The head of a 200 answer came, then its body failed: a decode failure.
  auto r = client->Lookup(Soon(), "cut");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("api decode: ")) << r.error().Message();
  r = client->Lookup(Deadline::After(300ms), "stall");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "api decode: deadline exceeded");
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
  // No head yet: the lookup itself failed.
  r = client->Lookup(Deadline::After(300ms), "slow");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "api lookup: deadline exceeded");

  // A lookup without a deadline is still bounded.
  auto unbounded = NewAPIClient(srv.URL(), "k", {.unsetDeadlineLimit = 300ms});
  auto start = std::chrono::steady_clock::now();
  r = unbounded->Lookup(Deadline(), "slow");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// A head that does not end within libcurl's limits (one line over 100 KiB, or 300 KiB in all) is
// a failure of the lookup, said as such: no body was ever read.
TEST_F(APIClientTest, AnswerHeadTooLarge) {
  HTTPServer srv;
  srv.Handle("/api/v1/lookup/line", HTTPResponse{.body = "{}", .headers = {{"X-Long", std::string(1 << 20, 'a')}}});
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 20000; ++i) many.emplace_back("X-Line-" + std::to_string(i), std::string(90, 'b'));
  srv.Handle("/api/v1/lookup/lines", HTTPResponse{.body = "{}", .headers = many});
  auto client = NewAPIClient(srv.URL(), "k");
  auto r = client->Lookup(Soon(), "line");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "api lookup: answer head too large");
  r = client->Lookup(Soon(), "lines");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("api lookup: ")) << r.error().Message();
}

// Values under keys the agent ignores need only be well-formed JSON; a listed key holding a value
// of the wrong type spoils the answer.
TEST_F(APIClientTest, AnswersAreReadOnlyWhereUsed) {
  HTTPServer srv(HTTPServer::Mode::kTLS);
  korvo::testing::TempDir dir;
  auto client = NewAPIClient(srv.URL(), "k", {.caFile = srv.WriteCertificate(dir.path())});
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::string head = R"({"data":{"status":"confirmed","category":"phishing",)";
  struct Case {
    std::string body;
    std::string wantCategory;  // when the answer decodes
    std::string wantError;     // else the error's beginning
  } cases[] = {
      {head + R"("x":18446744073709551616}})", "phishing", ""},
      {head + R"("x":-99999999999999999999.5e-99999}})", "phishing", ""},
      {head + R"("x":1e309}})", "phishing", ""},
      {head + R"("x":"\ud800"}})", "phishing", ""},
      {head + R"("x":)" + deep + "}}", "phishing", ""},
      {head + R"("effective_decision":{"x":)" + deep + R"(,"listed":true}}})", "phishing", ""},
      {R"({"other":)" + deep + R"(,"data":{"status":"confirmed","category":"a\udc00b"}})", "a\xef\xbf\xbd" "b", ""},
      {R"({"data":{"status":"confirmed","category":"\ud83d\ude00 \ud800\u0041"}})", "\xf0\x9f\x98\x80 \xef\xbf\xbd" "A", ""},
      {R"({"data":{"status":"confirmed","category":18446744073709551616}})", "",
       "api decode: cannot use JSON number as string for \"data.category\""},
      {R"({"data":{"scoring":{"score":1e309}}})", "", "api decode: cannot use JSON number as string for \"data.scoring.score\""},
      {R"({"data":{"status":)" + deep + "}}", "", "api decode: cannot use JSON array as string for \"data.status\""},
      {head + R"("x":[1,]}})", "", "api decode: "},
      {head + R"("x":)" + deep.substr(0, 7000) + "}}", "", "api decode: "},
      {head + R"("x":"\q"}})", "", "api decode: "},
      {head + R"("x":01}})", "", "api decode: "},
      {head + "\"x\":\"\xff\"}}", "phishing", ""},  // invalid UTF-8 is text too (U+FFFD)
      // A type mismatch does not hide a later syntax error.
      {R"({"data":{"status":5,"x":[}})", "", "api decode: invalid character"},
  };
  for (const auto& c : cases) {
    srv.Handle("/api/v1/lookup/key", HTTPResponse{.body = c.body});
    auto r = client->Lookup(Soon(), "key");
    std::string shown = c.body.substr(0, 90);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.has_value()) << shown << ": " << r.error().Message();
      EXPECT_TRUE(r->Malicious) << shown;
      EXPECT_EQ(r->Category, c.wantCategory) << shown;
      EXPECT_EQ(r->Reason, kLabel + ": " + c.wantCategory) << shown;
    } else {
      ASSERT_FALSE(r.has_value()) << shown;
      EXPECT_TRUE(r.error().Message().starts_with(c.wantError)) << shown << ": " << r.error().Message();
    }
  }
}

TEST_F(APIClientTest, RequestBuildingErrors) {
  HTTPServer srv;
  // A base URL that cannot be parsed is the one failure without a prefix.
  auto r = NewAPIClient("http://[::1", "k")->Lookup(Soon(), "key");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid request URL \"http://[::1/api/v1/lookup/key\"");
  // Without a scheme, or with one the client does not speak, the request cannot be sent.
  struct Case {
    std::string base, key, want;
  } cases[] = {
      {"", "k", "api lookup: invalid request URL \"/api/v1/lookup/key\""},
      {"not a url", "k", "api lookup: invalid request URL \"not a url/api/v1/lookup/key\""},
      {"intel.example", "k", "api lookup: invalid request URL \"intel.example/api/v1/lookup/key\""},
      {"gopher://intel.example", "k", "api lookup: invalid request URL \"gopher://intel.example/api/v1/lookup/key\""},
      {srv.URL(), "key\r\nX-Injected: 1", "api lookup: invalid API key: not a valid header value"},
  };
  for (const auto& c : cases) {
    r = NewAPIClient(c.base, c.key)->Lookup(Soon(), "key");
    ASSERT_FALSE(r.has_value()) << c.base;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_NE(r.error().Cause(), nullptr);
  }
  EXPECT_EQ(srv.RequestCount(), 0u);
  r = NewAPIClient("ftp://127.0.0.1:1", "k")->Lookup(Soon(), "key");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("api lookup: ")) << r.error().Message();
}

TEST_F(APIClientTest, RedirectsAreFollowed) {
  // Where the key may go is the HTTP client's rule, tested there; here: the final answer counts.
  HTTPServer home, elsewhere;
  elsewhere.Handle("/moved", HTTPResponse{.body = R"({"data":{"status":"confirmed"}})"});
  home.Handle("/api/v1/lookup/away", HTTPResponse{.status = 302, .headers = {{"Location", elsewhere.URL() + "/moved"}}});
  home.Handle("/api/v1/lookup/loop", HTTPResponse{.status = 301, .headers = {{"Location", "/api/v1/lookup/loop"}}});
  auto client = NewAPIClient(home.URL(), "secret");
  auto r = client->Lookup(Soon(), "away");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->Malicious);
  EXPECT_EQ(elsewhere.Requests().at(0).Header("X-API-Key"), std::nullopt);
  home.ClearRequests();
  r = client->Lookup(Soon(), "loop");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "api lookup: stopped after 10 redirects");
  EXPECT_EQ(home.RequestCount(), 11u);
}

TEST_F(APIClientTest, ProxyFromEnvironment) {
  // A plain HTTP proxy sees the request in absolute form; the service address itself is a
  // documentation address that nothing here could reach directly.
  HTTPServer proxy;
  proxy.Handle("*", HTTPResponse{.body = R"({"data":{"status":"confirmed"}})"});
  setenv("http_proxy", proxy.URL().c_str(), 1);
  auto r = NewAPIClient("http://192.0.2.1:8080", "k")->Lookup(Soon(), "key");
  unsetenv("http_proxy");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->Malicious);
  ASSERT_EQ(proxy.RequestCount(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://192.0.2.1:8080/api/v1/lookup/key");
}

TEST_F(APIClientTest, TLSVerificationIsOn) {
  HTTPServer srv(HTTPServer::Mode::kTLS);
  srv.Handle("/api/v1/lookup/key", HTTPResponse{.body = R"({"data":{"status":"confirmed"}})"});
  // The system's store does not know the throw-away certificate.
  auto r = NewAPIClient(srv.URL(), "k")->Lookup(Soon(), "key");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("api lookup: ")) << r.error().Message();
  EXPECT_EQ(srv.RequestCount(), 0u);
  // Trusting it explicitly works, and the connection is reused for the next lookup.
  korvo::testing::TempDir dir;
  auto client = NewAPIClient(srv.URL(), "k", {.caFile = srv.WriteCertificate(dir.path())});
  for (int i = 0; i < 3; ++i) {
    r = client->Lookup(Soon(), "key");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_TRUE(r->Malicious);
  }
  EXPECT_EQ(srv.Connections(), 2);  // the refused one, then one kept alive
}

TEST_F(APIClientTest, ConcurrentLookupsReuseConnections) {
  HTTPServer srv;
  srv.Handle("/api/v1/lookup/*", [](const HTTPRequest& req) {
    std::string key = req.path.substr(req.path.rfind('/') + 1);
    return HTTPResponse{.body = R"({"data":{"scoring":{"score":")" + key + R"("}}})"};
  });
  auto client = NewAPIClient(srv.URL(), "k");
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string key = std::to_string(t * 1000 + i);
          auto r = client->Lookup(Deadline::After(10s), key);
          if (!r || r->Score != key) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(srv.RequestCount(), size_t(kThreads * kEach));
  // Connections are kept alive and reused (a new one may open while a finished one is still being
  // handed back to the pool).
  EXPECT_LT(srv.Connections(), kThreads * kEach / 4);
}

// The breaker on a service that stops answering: what counts as a failure, the opening after five
// in a row, lookups failing at once while it is open, the one probe, and its closing; a line for
// each opening and closing, and the gauge.
TEST_F(APIClientTest, BreakerOpensOnAHangingServiceAndClosesWhenItAnswers) {
  HTTPServer srv;
  std::atomic<bool> hang{true};
  std::atomic<int> answerMs{0};
  srv.Handle("/api/v1/lookup/*", [&](const HTTPRequest& req) {
    if (req.path.ends_with("/500")) return HTTPResponse{.status = 500};
    if (hang) return HTTPResponse{.status = 404, .delay = 5s};
    return HTTPResponse{.status = 404, .delay = std::chrono::milliseconds(answerMs.load())};
  });
  metrics::Gauge open({"open", "test"});
  korvo::testing::LogCapture log;
  auto client = NewAPIClient(srv.URL(), "k", {.breaker = {.OpenFor = 500ms}, .breakerOpen = &open});
  auto lookup = [&](std::string key = "key", std::chrono::milliseconds limit = 100ms) {
    return client->Lookup(Deadline::After(limit), key);
  };
  auto unavailable = [](const StatusOr<LookupResult>& r) {
    return !r && r.error().Is(ErrServiceUnavailable()) && r.error().Message() == "api lookup: service unavailable";
  };
  // An answer, 500 too, shows the service is up: the count of time-outs starts again.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(lookup().error().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(lookup("500").error().Message(), "api returned 500");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(lookup().error().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(open.Value(), 0);
  EXPECT_FALSE(unavailable(lookup()));  // the fifth in a row
  EXPECT_EQ(open.Value(), 1);

  // Open: lookups fail at once and nothing reaches the service.
  const size_t sent = srv.RequestCount();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(unavailable(lookup("key", 3s)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(srv.RequestCount(), sent);
  // A client built beside it (a reload's) starts closed, and the gauge says so.
  auto replacement = NewAPIClient(srv.URL(), "k", {.breakerOpen = &open});
  EXPECT_EQ(open.Value(), 0);
  open.Set(1);

  auto waitForRequests = [&](size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 2s; srv.RequestCount() < n && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    return srv.RequestCount();
  };
  // After 500 ms one probe goes out, in the background: the lookup that drew it fails at once
  // like the others. It times out too (by that lookup's deadline), and the breaker stays open.
  std::this_thread::sleep_for(500ms);
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(unavailable(lookup("key", 150ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(waitForRequests(sent + 1), sent + 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(unavailable(lookup()));
  EXPECT_EQ(open.Value(), 1);

  // The service answers again: the next probe is the one lookup sent while it is out, and its
  // answer closes the breaker.
  hang = false;
  answerMs = 300;
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(unavailable(lookup("key", 3s)));  // draws the probe
  EXPECT_EQ(waitForRequests(sent + 2), sent + 2);
  EXPECT_TRUE(unavailable(lookup()));  // while it is out
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(open.Value(), 0);
  answerMs = 0;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lookup("key", 3s));
  EXPECT_EQ(srv.RequestCount(), sent + 5);

  std::vector<std::string> breakerLines;
  for (const auto& m : log.Messages())
    if (m.find("reputation service") != std::string::npos) breakerLines.push_back(m);
  EXPECT_EQ(breakerLines, (std::vector<std::string>{
                              "checker: reputation service unavailable after 5 failed lookups in a row; lookups fail "
                              "at once, a probe every 0.5s",
                              "checker: reputation service answers again; lookups resume",
                          }));
}

// A refused connection counts like a time-out; answers of any kind do not.
TEST_F(APIClientTest, WhatOpensTheBreaker) {
  std::string deadURL;
  {
    HTTPServer gone;
    deadURL = gone.URL();
  }
  HTTPServer srv;
  srv.Handle("/api/v1/lookup/503", HTTPResponse{.status = 503});
  srv.Handle("/api/v1/lookup/bad", HTTPResponse{.body = "{not json"});
  srv.Handle("/api/v1/lookup/loop", HTTPResponse{.status = 301, .headers = {{"Location", "/api/v1/lookup/loop"}}});
  struct Case {
    std::string base, key;
    bool opens;
  } cases[] = {
      {deadURL, "key", true},
      {srv.URL(), "503", false},
      {srv.URL(), "bad", false},
      {srv.URL(), "loop", false},
  };
  for (const auto& c : cases) {
    auto client = NewAPIClient(c.base, "k", {.breaker = {.Threshold = 3}});
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(client->Lookup(Soon(), c.key)) << c.key;
    auto r = client->Lookup(Soon(), c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Is(ErrServiceUnavailable()), c.opens) << c.base << " " << c.key << ": " << r.error().Message();
  }
}

// Beyond maxTransfers, lookups wait for a slot within their own deadline and open no connection
// of their own; once the service answers, the waiting lookups are sent in turn.
TEST_F(APIClientTest, AtMostMaxTransfersAtOnce) {
  std::atomic<int> inside{0}, most{0};
  std::atomic<bool> hang{true};
  HTTPServer srv;
  srv.Handle("/api/v1/lookup/*", [&](const HTTPRequest&) {
    int now = ++inside;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(hang ? 600ms : 20ms);
    --inside;
    return HTTPResponse{.status = 404};
  });
  auto client = NewAPIClient(srv.URL(), "k", {.maxTransfers = 3, .breaker = {.Threshold = 1000}});
  auto start = [&](int n, std::chrono::milliseconds limit) {
    std::vector<std::future<StatusOr<LookupResult>>> runs;
    for (int i = 0; i < n; ++i)
      runs.push_back(std::async(std::launch::async, [&, i, limit] { return client->Lookup(Deadline::After(limit), std::to_string(i)); }));
    return runs;
  };
  // Three lookups hold the slots for 600 ms; the others give up after 300 ms in line.
  auto holding = start(3, 2s);
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  for (auto& r : start(17, 300ms)) {
    auto got = r.get();
    EXPECT_TRUE(!got && got.error().Is(ErrDeadlineExceeded()));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 550ms);
  for (auto& r : holding) EXPECT_TRUE(r.get());
  EXPECT_EQ(srv.Connections(), 3);
  EXPECT_EQ(most.load(), 3);

  hang = false;
  most = 0;
  for (auto& r : start(20, 10s)) {
    auto got = r.get();
    EXPECT_TRUE(got) << got.error().Message();
  }
  EXPECT_LE(most.load(), 3);
}

}  // namespace
}  // namespace korvo::checker
