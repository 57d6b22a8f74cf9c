// The cached verdict record and its JSON form, which is what the cache file stores as values.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "verdict/fields.h"

namespace korvo::cache {

// A point on the wall clock with nanosecond resolution.
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// One cached verdict: the verdict fields, which the cache stores without interpreting them, and
// CachedAt. An empty CachedAt is the zero point in time (year 1): such an entry always reads as
// expired.
struct Result {
  verdict::Fields verdict;
  std::optional<WallTime> CachedAt;

  bool operator==(const Result&) const = default;
};

// The record as compact JSON: members in declaration order; "malicious", "reason" and
// "cached_at" always, the others only when true or not empty; strings escaped by the JSON writer;
// "cached_at" as RFC 3339 in local time with nanoseconds (trailing zeros removed) and "Z" for a
// zero offset. An empty CachedAt is written as the zero time "0001-01-01T00:00:00Z".
std::string EncodeResult(const Result& r);

// Reads a record with the agent's JSON reader (base/json_reader.h): keys are matched without
// regard to case, unknown keys are ignored whatever they hold, a missing key or null leaves the
// field empty, and JSON null is the empty record. "cached_at" must be an RFC 3339 date-time
// string; the zero time "0001-01-01T00:00:00Z" reads as an empty CachedAt. Anything else (not
// JSON, neither an object nor null, a member of the wrong type, anything after the record but
// white space) is an error.
korvo::StatusOr<Result> DecodeResult(std::string_view json);
// The same, into out, which must come empty (a field the record leaves out keeps what out held).
korvo::Status DecodeResultInto(std::string_view json, Result& out);

// Whether an entry stamped at cachedAt is live at now under ttl: its age is at most ttl (a stamp
// in the future is live; an empty stamp never is).
bool IsFresh(const std::optional<WallTime>& cachedAt, WallTime now, std::chrono::nanoseconds ttl);

// RFC 3339 with nanoseconds in the process's local time zone, as stored in "cached_at". Defined
// for every WallTime, its ends included.
std::string FormatRFC3339(WallTime t);
// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". Times beyond the range of WallTime
// (about the years 1678 to 2262) are clamped to its ends.
korvo::StatusOr<WallTime> ParseRFC3339(std::string_view s);

}  // namespace korvo::cache
