// The two rules that pick a check's verdict: whether a verdict says anything, and how strongly.
#include "checker/verdict.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace korvo::checker {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool HasSignal(const verdict::Fields& d) {
  if (d.Malicious || d.Listed || d.NeedsManualReview) return true;
  for (const std::string* s : {&d.Reason, &d.Category, &d.DecisionSource, &d.Verdict, &d.DecisionRationale, &d.Score,
                               &d.Confidence, &d.ReasonSummary}) {
    if (!text::IsBlank(*s)) return true;
  }
  return false;
}

// Writes out only on success.
bool parseScore(std::string_view s, double& out) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (text::EqualFoldASCII(body, "inf") || text::EqualFoldASCII(body, "infinity")) {
    out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  // Compares s, not body: "-nan" fails here and is then refused for having no digits.
  if (text::EqualFoldASCII(s, "nan")) {  // no sign on NaN
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // digits [ "." digits ] | "." digits, then an optional exponent.
  size_t i = 0, mant = 0;
  while (i < body.size() && isDigit(body[i])) ++i, ++mant;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isDigit(body[i])) ++i, ++mant;
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass and "." fails.
  if (mant == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp = 0;
    while (i < body.size() && isDigit(body[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  // Keeps hexadecimal from strtod: the scan of "0x10" stops at the x.
  if (i != body.size()) return false;
  // The text is plain ASCII decimal now; strtod reads it in the "C" locale the agent runs in.
  std::string copy(s);
  // strtod sets errno on a range error but does not clear it on success.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return false;
  if (errno == ERANGE && std::isinf(v)) return false;  // overflow; underflow keeps the tiny value
  out = v;
  return true;
}

double signalStrength(const verdict::Fields& d) {
  double strength = 0;
  double parsed;
  if (parseScore(text::TrimSpace(d.Score), parsed)) strength = parsed;
  double floor = 0;
  bool hasFloor = true;
  if (d.Verdict == "benign") floor = 10;
  else if (d.Verdict == "malicious") floor = 90;
  else if (d.Verdict == "suspicious") floor = 60;
  else hasFloor = false;
  if (hasFloor && strength < floor) strength = floor;
  if (d.NeedsManualReview) strength += 5;
  if (!text::IsBlank(d.ReasonSummary)) strength += 1;
  return strength;
}

}  // namespace korvo::checker
