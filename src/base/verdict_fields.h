// The twelve fields of a verdict, declared once: the answer of a reputation lookup, the cached
// record and the verdict of a check all carry them, and code that reads or writes them one by one
// goes through kVerdictFields, so a new field is added here and nowhere else.
#pragma once

#include <string>
#include <string_view>

namespace korvo {

struct VerdictFields {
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

  bool operator==(const VerdictFields&) const = default;
};

// One field: its JSON key and where it lives (exactly one of flag and text is set).
struct VerdictField {
  std::string_view name;
  bool VerdictFields::*flag;
  std::string VerdictFields::*text;
  bool omitEmpty;  // the JSON form leaves the field out when it is false or empty
};

// Every field, in declaration order, which is also the order of the JSON form.
inline constexpr VerdictField kVerdictFields[] = {
    {"malicious", &VerdictFields::Malicious, nullptr, false},
    {"reason", nullptr, &VerdictFields::Reason, false},
    {"category", nullptr, &VerdictFields::Category, true},
    {"already_known", &VerdictFields::AlreadyKnown, nullptr, true},
    {"decision_source", nullptr, &VerdictFields::DecisionSource, true},
    {"verdict", nullptr, &VerdictFields::Verdict, true},
    {"listed", &VerdictFields::Listed, nullptr, true},
    {"decision_rationale", nullptr, &VerdictFields::DecisionRationale, true},
    {"score", nullptr, &VerdictFields::Score, true},
    {"confidence", nullptr, &VerdictFields::Confidence, true},
    {"needs_manual_review", &VerdictFields::NeedsManualReview, nullptr, true},
    {"reason_summary", nullptr, &VerdictFields::ReasonSummary, true},
};

}  // namespace korvo
