/*
 * Checks what counts as a signal and how strength is computed, including score texts that
 * parseScore refuses. Most cases reach the parser through signalStrength, where a refused text
 * shows up as 0 or as the bare floor.
 */
#include "checker/verdict.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvo::checker {
namespace {

TEST(Verdict, HasSignal) {
  // Fills the eight text fields with white space of several kinds, Unicode spaces included, so
  // that a blank test limited to ASCII would fail.
  Decision blank;
  blank.Reason = " \t";
  blank.Category = "\n";
  blank.DecisionSource = "\r\n";
  blank.Verdict = "\xc2\xa0";  // no-break space
  blank.DecisionRationale = "\xe3\x80\x80";
  blank.Score = " ";
  blank.Confidence = "\v";
  blank.ReasonSummary = "\f";
  EXPECT_FALSE(HasSignal(blank));
  blank.AlreadyKnown = true;
  blank.IOC = {"domain", "shop.example", "shop.example"};
  EXPECT_FALSE(HasSignal(blank));
  EXPECT_FALSE(HasSignal(Decision{}));

  // Starts from a fresh verdict on each call, so every expectation isolates one field.
  auto with = [](auto set) {
    Decision d;
    set(d);
    return HasSignal(d);
  };
  EXPECT_TRUE(with([](Decision& d) { d.Malicious = true; }));
  EXPECT_TRUE(with([](Decision& d) { d.Listed = true; }));
  EXPECT_TRUE(with([](Decision& d) { d.NeedsManualReview = true; }));
  // A score of "0" is a signal because the text is not blank, although its strength is 0.
  EXPECT_TRUE(with([](Decision& d) { d.Score = "0"; }));
  EXPECT_TRUE(with([](Decision& d) { d.Confidence = " low "; }));
  EXPECT_TRUE(with([](Decision& d) { d.ReasonSummary = "x"; }));
  EXPECT_TRUE(with([](Decision& d) { d.Reason = "\xe2\x80\x8b"; }));  // zero-width space is not white space
}

// The floor lifts but does not cap: "suspicious" turns 42.5 into 60 and leaves 75 alone. Verdict
// words match exactly, so "Malicious" and " malicious" earn no floor. A refused score counts as 0
// before the floor applies, which is why "abc" with "malicious" gives 90.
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
    d.Score = c.score;
    d.Verdict = c.verdict;
    d.NeedsManualReview = c.review;
    d.ReasonSummary = c.summary;
    EXPECT_DOUBLE_EQ(signalStrength(d), c.want) << c.score << " / " << c.verdict;
  }
  Decision inf;
  inf.Score = "INF";
  // Infinity written as a word is a value, whereas the overflowing "1e400" above counts as 0.
  EXPECT_TRUE(std::isinf(signalStrength(inf)));
  // Flags and texts outside the formula have no weight.
  Decision heavy;
  heavy.Malicious = heavy.Listed = true;
  heavy.Confidence = "99";
  heavy.Category = "phishing";
  EXPECT_EQ(signalStrength(heavy), 0);
}

// The floor test is false for NaN, and adding 5 leaves it NaN, so neither the verdict word nor the
// review flag changes the result.
TEST(Verdict, NaNScoreIsNeverRaised) {
  for (std::string s : {"NaN", "nan", " nAN "}) {
    Decision d;
    d.Score = s;
    d.Verdict = "malicious";
    d.NeedsManualReview = true;
    EXPECT_TRUE(std::isnan(signalStrength(d))) << s;
  }
  Decision signedNaN;
  signedNaN.Score = "-nan";  // not a number text: counts as 0
  EXPECT_EQ(signalStrength(signedNaN), 0);
}

}  // namespace
}  // namespace korvo::checker
