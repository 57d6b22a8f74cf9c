// The verdict rules: what carries a signal and how strong it is.
#include "checker/verdict.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvo::checker {
namespace {

TEST(Verdict, HasSignal) {
  Decision blank;
  blank.verdict.Reason = " \t";
  blank.verdict.Category = "\n";
  blank.verdict.DecisionSource = "\r\n";
  blank.verdict.Verdict = "\xc2\xa0";  // no-break space
  blank.verdict.DecisionRationale = "\xe3\x80\x80";
  blank.verdict.Score = " ";
  blank.verdict.Confidence = "\v";
  blank.verdict.ReasonSummary = "\f";
  EXPECT_FALSE(HasSignal(blank));
  blank.verdict.AlreadyKnown = true;
  blank.IOC = {"domain", "shop.example", "shop.example"};
  EXPECT_FALSE(HasSignal(blank));
  EXPECT_FALSE(HasSignal(Decision{}));

  auto with = [](auto set) {
    Decision d;
    set(d);
    return HasSignal(d);
  };
  EXPECT_TRUE(with([](Decision& d) { d.verdict.Malicious = true; }));
  EXPECT_TRUE(with([](Decision& d) { d.verdict.Listed = true; }));
  EXPECT_TRUE(with([](Decision& d) { d.verdict.NeedsManualReview = true; }));
  EXPECT_TRUE(with([](Decision& d) { d.verdict.Score = "0"; }));
  EXPECT_TRUE(with([](Decision& d) { d.verdict.Confidence = " low "; }));
  EXPECT_TRUE(with([](Decision& d) { d.verdict.ReasonSummary = "x"; }));
  EXPECT_TRUE(with([](Decision& d) { d.verdict.Reason = "\xe2\x80\x8b"; }));  // zero-width space is not white space
}

TEST(Verdict, SignalStrength) {
  struct Case {
    std::string score, verdict;
    bool review = false;
    std::string summary;
    double want;
  } cases[] = {
      {"0", "", false, "", 0},
      {" 42.5\t", "", false, "", 42.5},
      {" 42.5 ", "suspicious", false, "", 60},
      {"75", "suspicious", false, "", 75},
      {"", "malicious", false, "", 90},
      {"abc", "malicious", false, "", 90},
      {"", "Malicious", false, "", 0},
      {"", " malicious", false, "", 0},
      {"", "benign", false, "", 10},
      {"", "benign", true, "", 15},
      {"", "benign", true, "why", 16},
      {"", "benign", false, "  ", 10},
      {"1e400", "", false, "", 0},
      {"-1e400", "", false, "", 0},
      {"abc", "", false, "", 0},
      {"1e-400", "", false, "", 0},
      {"-3", "benign", false, "", 10},
      {"+2.5e1", "", false, "", 25},
      {".5", "", false, "", 0.5},
      {"5.", "", false, "", 5},
      {"1_0", "", false, "", 0},
      {"0x10", "", false, "", 0},
      {".", "", false, "", 0},
      {"1e", "", false, "", 0},
      {"1 2", "", false, "", 0},
      {"-InFiNiTy", "malicious", false, "", 90},
  };
  for (const auto& c : cases) {
    Decision d;
    d.verdict.Score = c.score;
    d.verdict.Verdict = c.verdict;
    d.verdict.NeedsManualReview = c.review;
    d.verdict.ReasonSummary = c.summary;
    EXPECT_DOUBLE_EQ(signalStrength(d), c.want) << c.score << " / " << c.verdict;
  }
  Decision inf;
  inf.verdict.Score = "INF";
  EXPECT_TRUE(std::isinf(signalStrength(inf)));
  // Flags and texts outside the formula have no weight.
  Decision heavy;
  heavy.verdict.Malicious = heavy.verdict.Listed = true;
  heavy.verdict.Confidence = "99";
  heavy.verdict.Category = "phishing";
  EXPECT_EQ(signalStrength(heavy), 0);
}

TEST(Verdict, NaNScoreIsNeverRaised) {
  for (std::string s : {"NaN", "nan", " nAN "}) {
    Decision d;
    d.verdict.Score = s;
    d.verdict.Verdict = "malicious";
    d.verdict.NeedsManualReview = true;
    EXPECT_TRUE(std::isnan(signalStrength(d))) << s;
  }
  Decision signedNaN;
  signedNaN.verdict.Score = "-nan";  // not a number text: counts as 0
  EXPECT_EQ(signalStrength(signedNaN), 0);
}

}  // namespace
}  // namespace korvo::checker
