// The verdict vocabulary shared by the check pipeline, the cache and the front ends: the
// indicator to check, the verdict of one reputation lookup, and the verdict of one indicator or
// of a whole check. All plain values; copy them freely.
#pragma once

#include <string>
#include <string_view>

#include "verdict/fields.h"

namespace korvo::checker {

// One indicator to check.
struct iocEntry {
  std::string Type;         // "domain", "ip" or "url"
  std::string Value;        // as the caller gave it
  std::string LookupValue;  // what is normalised, hashed and looked up (a URL's host)

  bool operator==(const iocEntry&) const = default;
};

// The verdict of one reputation lookup: the twelve verdict fields and nothing else. The empty
// value means the service has nothing to say.
using LookupResult = verdict::Fields;

// The verdict of one indicator or of a whole check: the twelve verdict fields and the indicator
// it is about. The zero value means no opinion.
struct Decision {
  verdict::Fields verdict;
  iocEntry IOC;

  bool operator==(const Decision&) const = default;
};

// Whether the verdict says anything at all: a flag among Malicious, Listed, NeedsManualReview,
// or a non-blank text field. AlreadyKnown and IOC do not count.
bool HasSignal(const verdict::Fields& v);
inline bool HasSignal(const Decision& d) { return HasSignal(d.verdict); }

// How strong a verdict is: the Score as a number (0 when it does not parse or is out of range),
// raised to a floor by the Verdict word ("benign" 10, "suspicious" 60, "malicious" 90), plus 5
// for NeedsManualReview and 1 for a non-blank ReasonSummary. A NaN score stays NaN.
double signalStrength(const verdict::Fields& v);
inline double signalStrength(const Decision& d) { return signalStrength(d.verdict); }

// Parses a decimal floating-point text (optional sign, fraction, exponent; "inf", "infinity"
// with optional sign and "nan" in any letter case). Out-of-range values and anything else give
// false. Exposed for tests.
bool parseScore(std::string_view text, double& out);

}  // namespace korvo::checker
