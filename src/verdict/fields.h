// The twelve fields of a verdict, declared once. The answer of a reputation lookup is exactly
// these; the verdict of a check (with its indicator) and the cached record (with its time stamp)
// hold them as a member, so a verdict moves between them whole, never sliced. Code that reads or
// writes the fields one by one goes through kFields, so a new field is added here and nowhere
// else.
//
// A leaf of its own: the cache stores verdicts and the checker makes them, and neither depends
// on the other for the type. Only the standard library is used.
#pragma once

#include <string>
#include <string_view>

namespace korvo::verdict {

struct Fields {
  bool Malicious = false;
  std::string Reason;
  std::string Category;
  bool AlreadyKnown = false;
  std::string DecisionSource;
  std::string Verdict;
  bool Listed = false;
  std::string DecisionRationale;
  std::string Score;  // a decimal number, kept as text
  std::string Confidence;
  bool NeedsManualReview = false;
  std::string ReasonSummary;

  bool operator==(const Fields&) const = default;
};

// One field: its JSON key and where it lives (exactly one of flag and text is set).
struct Field {
  std::string_view name;
  bool Fields::*flag;
  std::string Fields::*text;
  bool omitEmpty;  // the JSON form leaves the field out when it is false or empty
};

// Every field, in declaration order, which is also the order of the JSON form.
inline constexpr Field kFields[] = {
    {"malicious", &Fields::Malicious, nullptr, false},
    {"reason", nullptr, &Fields::Reason, false},
    {"category", nullptr, &Fields::Category, true},
    {"already_known", &Fields::AlreadyKnown, nullptr, true},
    {"decision_source", nullptr, &Fields::DecisionSource, true},
    {"verdict", nullptr, &Fields::Verdict, true},
    {"listed", &Fields::Listed, nullptr, true},
    {"decision_rationale", nullptr, &Fields::DecisionRationale, true},
    {"score", nullptr, &Fields::Score, true},
    {"confidence", nullptr, &Fields::Confidence, true},
    {"needs_manual_review", &Fields::NeedsManualReview, nullptr, true},
    {"reason_summary", nullptr, &Fields::ReasonSummary, true},
};

}  // namespace korvo::verdict
