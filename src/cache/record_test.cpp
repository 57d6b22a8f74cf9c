// The cached record's JSON form and its time stamps.
#include "cache/record.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/json_cases.h"

namespace korvo::cache {
namespace {

using namespace std::chrono_literals;

// Sets the process's time zone for one scope and puts the former one back at the end. The
// environment is shared by the whole process, so two of these must nest and not overlap across
// threads.
class TZ {
 public:
  explicit TZ(const char* tz) {
    // The text is copied because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to reread TZ by itself, so the change has to be applied here.
    tzset();
  }
  ~TZ() {
    if (old_.empty()) unsetenv("TZ");
    else setenv("TZ", old_.c_str(), 1);
    tzset();
  }

 private:
  std::string old_;
};

// 2023-11-14T22:13:20Z
const WallTime kT{1700000000s};

TEST(Record, EncodesEveryFieldInOrder) {
  TZ tz("UTC0");
  Result r;
  r.verdict.Malicious = true;
  r.verdict.Reason = "Korvo Intel: <phish> & co";
  r.verdict.Category = "phishing";
  r.verdict.AlreadyKnown = true;
  r.verdict.DecisionSource = "model";
  r.verdict.Verdict = "malicious";
  r.verdict.Listed = true;
  r.verdict.DecisionRationale = "line\u2028sep";
  r.verdict.Score = "87.5";
  r.verdict.Confidence = "0.9";
  r.verdict.NeedsManualReview = true;
  r.verdict.ReasonSummary = "bad\xff";
  r.CachedAt = kT + 120ms;
  EXPECT_EQ(EncodeResult(r),
            R"({"malicious":true,"reason":"Korvo Intel: \u003cphish\u003e \u0026 co","category":"phishing",)"
            R"("already_known":true,"decision_source":"model","verdict":"malicious","listed":true,)"
            R"("decision_rationale":"line\u2028sep","score":"87.5","confidence":"0.9","needs_manual_review":true,)"
            R"("reason_summary":"bad\ufffd","cached_at":"2023-11-14T22:13:20.12Z"})");
}

TEST(Record, EmptyRecordWritesOnlyTheAlwaysMembers) {
  TZ tz("UTC0");
  Result r;
  r.CachedAt = kT;
  EXPECT_EQ(EncodeResult(r), R"({"malicious":false,"reason":"","cached_at":"2023-11-14T22:13:20Z"})");
  r.CachedAt.reset();
  EXPECT_EQ(EncodeResult(r), R"({"malicious":false,"reason":"","cached_at":"0001-01-01T00:00:00Z"})");
}

TEST(Record, LocalTimeAndFractions) {
  {
    // POSIX zone strings count westward, so -5:30 lies east of UTC: 22:13:20 becomes 03:43:20 on
    // the next day.
    TZ tz("IST-5:30");
    EXPECT_EQ(FormatRFC3339(kT + 1ns), "2023-11-15T03:43:20.000000001+05:30");
  }
  {
    TZ tz("EST5");
    EXPECT_EQ(FormatRFC3339(kT + 500ms), "2023-11-14T17:13:20.5-05:00");
  }
  // Runs outside both zone scopes, since every string carries its own offset. The tenth fraction
  // digit is dropped, not rounded, and the last two years lie beyond 64-bit nanoseconds and land
  // on the ends.
  for (auto [text, want] : std::vector<std::pair<std::string, WallTime>>{
           {"2023-11-14T22:13:20Z", kT},
           {"2023-11-15T03:43:20.000000001+05:30", kT + 1ns},
           {"2023-11-14T17:13:20.5-05:00", kT + 500ms},
           {"2023-11-14T22:13:20.1234567891Z", kT + 123456789ns},
           {"9999-12-31T23:59:59Z", WallTime::max()},
           {"0001-01-01T00:00:00Z", WallTime::min()},
       }) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, want) << text;
  }
  // Each string breaks one rule, among them a date without a time, a missing zone, a day not in
  // the calendar, a dot without digits, an offset without its colon and a leap second.
  for (std::string bad : {"", "2023-11-14", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-02-30T00:00:00Z",
                          "2023-11-14T24:00:00Z", "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0530",
                          "2023-11-14T22:13:20Zx", "2023-11-14T22:13:60Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

// The zero time is how an empty stamp is written (here and by other writers): it reads back as
// an empty stamp. Stamps outside the clock's range clamp to its ends, and those format again.
TEST(Record, ZeroTimeAndClampedStampsRoundTrip) {
  TZ tz("UTC0");
  // The last stamp is the same instant written with an offset: 01:00 less one hour. The comparison
  // is made on the instant, before clamping, so its spelling does not matter.
  for (std::string stamp : {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z", "0001-01-01T01:00:00+01:00"}) {
    auto r = DecodeResult(R"({"malicious":true,"cached_at":")" + stamp + "\"}");
    ASSERT_TRUE(r) << stamp;
    EXPECT_FALSE(r->CachedAt) << stamp;
  }
  // The lower end is -9223372036854775808 ns. Flooring gives -9223372037 s plus 145224192 ns,
  // hence the fraction shown for the year 1600.
  const std::pair<std::string, std::string> cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"1600-01-01T00:00:00Z", "1677-09-21T00:12:43.145224192Z"},
      {"9999-12-31T23:59:59Z", "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& [stored, shown] : cases) {
    auto r = DecodeResult(R"({"cached_at":")" + stored + "\"}");
    ASSERT_TRUE(r) << stored;
    EXPECT_EQ(EncodeResult(*r), R"({"malicious":false,"reason":"","cached_at":")" + shown + "\"}");
  }
}

TEST(Record, RoundTripAndLenientReading) {
  Result r;
  r.verdict.Malicious = true;
  r.verdict.Reason = "x";
  r.verdict.Score = "1e3";
  r.CachedAt = kT + 7ns;
  auto back = DecodeResult(EncodeResult(r));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, r);

  auto loose = DecodeResult(
      R"( {"MALICIOUS":true,"Reason":null,"extra":[1,{"a":2}],"score":"9","cached_at":null,"score":"10"} )");
  ASSERT_TRUE(loose) << loose.error().Message();
  EXPECT_TRUE(loose->verdict.Malicious);
  EXPECT_EQ(loose->verdict.Reason, "");
  EXPECT_EQ(loose->verdict.Score, "10");  // the last occurrence wins
  EXPECT_FALSE(loose->CachedAt);

  auto noTime = DecodeResult(R"({"malicious":false})");
  ASSERT_TRUE(noTime);
  EXPECT_FALSE(noTime->CachedAt);

  // null is the empty record, which has no stamp and so reads as expired.
  auto null = DecodeResult(" null ");
  ASSERT_TRUE(null);
  EXPECT_EQ(*null, Result{});
}

TEST(Record, DecodingErrors) {
  // Numbers are not converted for text members, nor strings for flags, and a second value after
  // the record is refused.
  for (std::string bad : {"", "not json", "[]", "\"s\"", "nul", R"({"malicious":"true"})", R"({"reason":5})",
                          R"({"score":87})", R"({"cached_at":5})", R"({"cached_at":"yesterday"})",
                          R"({"malicious":true} {})", R"({"malicious":true)"}) {
    EXPECT_FALSE(DecodeResult(bad)) << bad;
  }
}

// The documents every JSON reader of the agent reads alike, here as cached records under "reason".
TEST(Record, SharedJSONCases) {
  for (const auto& c : korvo::testing::JSONCases()) {
    std::string doc = "{" + korvo::testing::JSONMember(c, "reason") +
                      R"(,"malicious":true,"cached_at":"2023-11-14T22:13:20Z"})" + c.after;
    auto r = DecodeResult(doc);
    EXPECT_EQ(r ? r->verdict.Reason : korvo::testing::kRefused, c.record) << c.name;
    if (r) {
      EXPECT_TRUE(r->verdict.Malicious) << c.name;
      EXPECT_EQ(r->CachedAt, kT) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvo::cache
