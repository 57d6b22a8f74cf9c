// Decoding of check requests and the verdict document, without a server.
#include "httpcheck/handlers.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/json_cases.h"

namespace korvo::httpcheck {
namespace {

// Pairs are searched from left to right and the first one that decodes to the right name wins. In
// "%zz" and "%4" the escape is broken, so the whole pair is passed over; a name without "=" is
// present with an empty value, which differs from nullopt.
TEST(Query, Decoding) {
  struct Case {
    std::string query, name;
    std::optional<std::string> want;
  } cases[] = {
      {"sender_domain=a.example", "sender_domain", "a.example"},
      {"sender_domain=a+b%2Ec", "sender_domain", "a b.c"},
      {"sender%5Fdomain=x", "sender_domain", "x"},            // the name is decoded too
      {"sender_domain=first&sender_domain=second", "sender_domain", "first"},
      {"sender_domain=%zz&sender_domain=ok", "sender_domain", "ok"},  // an undecodable pair is absent
      {"sender_domain=%4", "sender_domain", std::nullopt},
      {"sender_domain=50%", "sender_domain", std::nullopt},
      {"sender_domain", "sender_domain", ""},
      {"&&client_ip=1.2.3.4&", "client_ip", "1.2.3.4"},
      {"x=%00%ff", "x", std::string("\0\xff", 2)},
      {"other=1", "sender_domain", std::nullopt},
      {"", "sender_domain", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(queryValue(c.query, c.name), c.want) << c.query;
}

// Gives the status and body of a refusal as one string, or "" for an accepted request, so a table
// can use "" for "accepted".
std::string refusal(const std::variant<checkRequest, Answer>& r) {
  const Answer* a = std::get_if<Answer>(&r);
  return a == nullptr ? "" : std::to_string(a->status) + " " + a->body;
}

TEST(CheckGET, TrimsAndRequiresTheSenderDomain) {
  // Decoded, the address has a space before it and a tab after it, and the domain stands between
  // U+3000 and a space. Trimming works on the decoded text, so escaped white space goes too.
  auto ok = handleCheckGET("client_ip=+192.0.2.1%09&sender_domain=%E3%80%80shop.example+");
  ASSERT_TRUE(std::holds_alternative<checkRequest>(ok));
  EXPECT_EQ(std::get<checkRequest>(ok).SenderDomain, "shop.example");  // U+3000 is white space too
  EXPECT_EQ(std::get<checkRequest>(ok).ClientIP, "192.0.2.1");
  // The parameter is missing, then blank after decoding to three spaces, then undecodable; all
  // three lead to the same refusal.
  for (const char* q : {"client_ip=192.0.2.1", "sender_domain=+%20+", "sender_domain=%zz"}) {
    EXPECT_EQ(refusal(handleCheckGET(q)), "400 {\"error\":\"sender_domain parameter required\"}\n") << q;
  }
}

// The accepted rows fix how lenient decoding is: keys match in any letter case, the last of two
// equal keys wins, an unknown key may hold nested values, null gives an empty string or list, and
// a byte that is not UTF-8 becomes U+FFFD. A body of null decodes to an empty request, so it is
// refused for its missing fields and not as invalid JSON.
TEST(CheckPOST, Bodies) {
  const std::string invalid = "400 {\"error\":\"invalid JSON body\"}\n";
  const std::string required = "400 {\"error\":\"sender_domain or urls required\"}\n";
  struct Case {
    std::string body;
    std::string refused;  // empty: accepted
    checkRequest want{};
  } cases[] = {
      {R"({"sender_domain":" a.example ","client_ip":"192.0.2.1","urls":["http://x/"]})", "",
       {"a.example", "192.0.2.1", {"http://x/"}}},
      {R"({"SENDER_DOMAIN":"a.example","Client_Ip":"1.2.3.4","uRLs":null})", "", {"a.example", "1.2.3.4", {}}},
      {"{\"sender_domain\":\"a.example\"} trailing {garbage", "", {"a.example", "", {}}},
      {R"({"sender_domain":"a","sender_domain":"b","extra":{"deep":[1,2,{"x":null}]}})", "", {"b", "", {}}},
      {R"({"urls":["u1",null]})", "", {"", "", {"u1", ""}}},
      {"{\"sender_domain\":\"a\xff.example\"}", "", {"a\xEF\xBF\xBD.example", "", {}}},
      {"null", required},
      {"  null and more", required},
      {R"({"client_ip":"192.0.2.1"})", required},
      {R"({"sender_domain":"   ","urls":[]})", required},
      {"", invalid},
      {"   ", invalid},
      {"[]", invalid},
      {"\"text\"", invalid},
      {"42", invalid},
      {R"({"sender_domain":"a")", invalid},
      {R"({"sender_domain":"a",})", invalid},
      {R"({"urls":"http://x/"})", invalid},
      {R"({"urls":[1]})", invalid},
      {R"({"sender_domain":5})", invalid},
      {R"({"sender_domain":"a","client_ip":true})", invalid},
  };
  for (const auto& c : cases) {
    auto r = handleCheckPOST(c.body, false);
    EXPECT_EQ(refusal(r), c.refused) << c.body;
    // std::get would throw on a refusal; a mismatch between refused and accepted has already been
    // reported above.
    if (c.refused.empty() && std::holds_alternative<checkRequest>(r)) {
      const auto& got = std::get<checkRequest>(r);
      EXPECT_EQ(got.SenderDomain, c.want.SenderDomain) << c.body;
      EXPECT_EQ(got.ClientIP, c.want.ClientIP) << c.body;
      EXPECT_EQ(got.URLs, c.want.URLs) << c.body;
    }
  }
}

// The documents every JSON reader of the agent reads alike, here as POST bodies under
// "sender_domain". A key the request does not have is ignored whatever well-formed value it holds.
TEST(CheckPOST, SharedJSONCases) {
  for (const auto& c : korvo::testing::JSONCases()) {
    // The URL makes the request complete even when the tested text decodes to an empty domain, so
    // a refusal can only come from the JSON itself. c.after lands behind the closing brace.
    std::string body = "{" + korvo::testing::JSONMember(c, "sender_domain") + R"(,"urls":["http://x.example/"]})" + c.after;
    auto r = handleCheckPOST(body, false);
    if (const auto* req = std::get_if<checkRequest>(&r)) {
      EXPECT_EQ(req->SenderDomain, c.post) << c.name;
      EXPECT_EQ(req->URLs, std::vector<std::string>{"http://x.example/"}) << c.name;
    } else {
      // kRefused in c.post marks the cases whose body must not decode.
      EXPECT_EQ(c.post, korvo::testing::kRefused) << c.name;
      EXPECT_EQ(refusal(r), "400 {\"error\":\"invalid JSON body\"}\n") << c.name;
    }
  }
}

TEST(CheckPOST, URLLimitAndTruncatedBodies) {
  auto urls = [](int n) {
    std::string b = R"({"sender_domain":"a.example","urls":[)";
    for (int i = 0; i < n; ++i) b += (i ? "," : "") + std::string("\"http://h") + std::to_string(i) + ".example/\"";
    return b + "]}";
  };
  // 50 is the last accepted count; one more refuses the whole request, and the list is not cut to
  // fit.
  EXPECT_TRUE(std::holds_alternative<checkRequest>(handleCheckPOST(urls(50), false)));
  EXPECT_EQ(refusal(handleCheckPOST(urls(51), false)), "400 {\"error\":\"too many URLs (max 50)\"}\n");

  // A body cut at the limit: a first value that ended inside it is accepted, one that did not is
  // refused, and either way the connection is not to be reused.
  auto accepted = handleCheckPOST(R"({"sender_domain":"a.example"}    )", true);
  ASSERT_TRUE(std::holds_alternative<checkRequest>(accepted));
  // The text ends inside a string, so no first value is complete.
  auto cut = handleCheckPOST(R"({"sender_domain":"a.exa)", true);
  ASSERT_TRUE(std::holds_alternative<Answer>(cut));
  EXPECT_EQ(std::get<Answer>(cut).body, "{\"error\":\"invalid JSON body\"}\n");
  EXPECT_TRUE(std::get<Answer>(cut).closeAfter);
  // "null" is a complete value, so this refusal comes from the missing fields and covers the
  // second path that sets closeAfter.
  EXPECT_TRUE(std::get<Answer>(handleCheckPOST("null", true)).closeAfter);
}

TEST(CheckResponse, MemberOrderAndOmissions) {
  checker::Decision d;
  EXPECT_EQ(encodeCheckResponse(d), "{\"malicious\":false,\"action\":\"allow\"}\n");

  d.verdict.Malicious = true;
  d.verdict.Reason = "Intel: <phish> & co";
  d.verdict.Category = "phishing";
  d.verdict.AlreadyKnown = true;
  d.verdict.DecisionSource = "effective_decision";
  d.verdict.Verdict = "malicious";
  d.verdict.Listed = true;
  d.verdict.DecisionRationale = "seen in campaigns";
  d.verdict.Score = "97.5";
  d.verdict.Confidence = "high";
  d.verdict.NeedsManualReview = false;
  d.verdict.ReasonSummary = "bad";
  d.IOC = {"url", "https://x.example/a", "x.example"};
  EXPECT_EQ(encodeCheckResponse(d),
            "{\"malicious\":true,\"reason\":\"Intel: \\u003cphish\\u003e \\u0026 co\",\"action\":\"reject\","
            "\"category\":\"phishing\",\"already_known\":true,\"ioc_type\":\"url\",\"ioc_value\":\"https://x.example/a\","
            "\"lookup_value\":\"x.example\",\"effective_decision\":{\"source\":\"effective_decision\",\"verdict\":"
            "\"malicious\",\"listed\":true,\"rationale\":\"seen in campaigns\"},\"scoring\":{\"score\":\"97.5\","
            "\"confidence\":\"high\",\"needs_manual_review\":false,\"reason_summary\":\"bad\"}}\n");

  // Each brief appears for any one of its fields; a text of spaces counts as present.
  checker::Decision review;
  review.verdict.NeedsManualReview = true;
  EXPECT_EQ(encodeCheckResponse(review),
            "{\"malicious\":false,\"action\":\"allow\",\"scoring\":{\"needs_manual_review\":true}}\n");
  checker::Decision spaces;
  spaces.verdict.DecisionRationale = " ";
  EXPECT_EQ(encodeCheckResponse(spaces),
            "{\"malicious\":false,\"action\":\"allow\",\"effective_decision\":{\"source\":\"\",\"verdict\":\"\","
            "\"listed\":false,\"rationale\":\" \"}}\n");
}

TEST(Routes, ExactPathsAndMethods) {
  EXPECT_EQ(route("GET", "/check"), Route::kCheckGET);
  EXPECT_EQ(route("POST", "/check"), Route::kCheckPOST);
  // Methods are compared in full and by letter case, and HEAD is not treated as GET.
  for (const char* m : {"get", "PUT", "DELETE", "HEAD", "OPTIONS"}) EXPECT_EQ(route(m, "/check"), Route::kCheckOtherMethod) << m;
  // Outside "/check" the method plays no part.
  EXPECT_EQ(route("DELETE", "/health"), Route::kHealth);
  EXPECT_EQ(route("POST", "/metrics"), Route::kMetrics);
  for (const char* p : {"/", "/check/", "/Check", "//check", "/health/", "*", ""}) EXPECT_EQ(route("GET", p), Route::kNotFound) << p;
}

}  // namespace
}  // namespace korvo::httpcheck
