// The cached record's JSON form (byte-exact: the cache file holds it) and its RFC 3339 time stamps.
#include "cache/record.h"

#include <ctime>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace korvo::cache {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

void put2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Reads exactly n digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339(WallTime t) {
  // Split into whole seconds and a non-negative fraction in integers: converting the floored
  // seconds back to nanoseconds would overflow at the ends of WallTime's range.
  int64_t ns = t.time_since_epoch().count();
  int64_t unixSecs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    unixSecs -= 1;
    frac += 1000000000;
  }
  std::time_t tt = static_cast<std::time_t>(unixSecs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out;
  out.reserve(36);
  int year = tm.tm_year + 1900;
  out.push_back(static_cast<char>('0' + year / 1000 % 10));
  out.push_back(static_cast<char>('0' + year / 100 % 10));
  put2(out, year % 100);
  out.push_back('-');
  put2(out, tm.tm_mon + 1);
  out.push_back('-');
  put2(out, tm.tm_mday);
  out.push_back('T');
  put2(out, tm.tm_hour);
  out.push_back(':');
  put2(out, tm.tm_min);
  out.push_back(':');
  put2(out, tm.tm_sec);
  if (frac != 0) {
    char buf[10];
    for (int i = 8; i >= 0; --i, frac /= 10) buf[i] = static_cast<char>('0' + frac % 10);
    int len = 9;
    while (buf[len - 1] == '0') --len;
    out.push_back('.');
    out.append(buf, static_cast<size_t>(len));
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    put2(out, static_cast<int>(off / 3600));
    out.push_back(':');
    put2(out, static_cast<int>(off / 60 % 60));
  }
  return out;
}

namespace {

// A parsed RFC 3339 date-time: seconds since the Unix epoch and the nanoseconds after them.
struct Instant {
  int64_t unixSecs = 0;
  int64_t frac = 0;
};

// 0001-01-01T00:00:00Z, which stands for an empty stamp.
constexpr int64_t kZeroTimeUnixSecs = -62135596800;

korvo::StatusOr<Instant> parseInstant(std::string_view s) {
  auto bad = [&] { return Fail("parsing time " + text::Quote(s) + " as RFC 3339"); };
  int year, mon, day, hour, min, sec;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mon) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, min) ||
      s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int scale = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    if (pos == start) return bad();
    for (; scale < 9; ++scale) frac *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(mon)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || min > 59 || sec > 59) return bad();
  // Whole seconds fit easily in 64 bits for any four-digit year.
  int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return Instant{days * 86400 + hour * 3600 + min * 60 + sec - offset, frac};
}

// Nanoseconds do not fit 64 bits for every four-digit year: such times clamp to WallTime's ends.
WallTime clampToWallTime(Instant in) {
  constexpr int64_t kMaxSecs = INT64_MAX / 1000000000 - 1;
  if (in.unixSecs > kMaxSecs) return WallTime::max();
  if (in.unixSecs < -kMaxSecs) return WallTime::min();
  return WallTime(nanoseconds(in.unixSecs * 1000000000 + in.frac));
}

}  // namespace

korvo::StatusOr<WallTime> ParseRFC3339(std::string_view s) {
  auto in = parseInstant(s);
  if (!in) return Fail(in.error());
  return clampToWallTime(*in);
}

bool IsFresh(const std::optional<WallTime>& cachedAt, WallTime now, std::chrono::nanoseconds ttl) {
  if (!cachedAt) return false;  // the zero time: long expired
  // age <= ttl, as cachedAt >= now - ttl so that far-off stamps cannot overflow a subtraction.
  int64_t oldest;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), ttl.count(), &oldest)) return true;
  return cachedAt->time_since_epoch().count() >= oldest;
}

std::string EncodeResult(const Result& r) {
  std::string out;
  const verdict::Fields& v = r.verdict;
  out.reserve(128 + v.Reason.size() + v.ReasonSummary.size() + v.DecisionRationale.size());
  json::Writer w(out);
  w.BeginObject();
  for (const verdict::Field& f : verdict::kFields) {
    if (f.flag != nullptr) {
      bool b = v.*(f.flag);
      if (b || !f.omitEmpty) w.Key(f.name).Bool(b);
    } else {
      const std::string& t = v.*(f.text);
      if (!t.empty() || !f.omitEmpty) w.Key(f.name).String(t);
    }
  }
  w.Key("cached_at").String(r.CachedAt ? FormatRFC3339(*r.CachedAt) : "0001-01-01T00:00:00Z");
  w.EndObject();
  return out;
}

namespace {

// "cached_at": an RFC 3339 string; null leaves the stamp as it is. A string that is no such time
// is remembered in bad (the first one) while reading goes on.
void readStamp(json::Reader& r, Result& rec, std::string& scratch, std::optional<Error>& bad) {
  std::string_view text;
  bool isString = r.Peek() == '"';
  r.StringView("cached_at", text, scratch);  // null, or a type error, reads nothing
  if (!isString || !r.Ok()) return;
  auto t = parseInstant(text);
  if (!t) {
    if (!bad) bad = t.error();
    return;
  }
  // The zero time is how an empty stamp is written, here and by other writers.
  if (t->unixSecs == kZeroTimeUnixSecs && t->frac == 0) {
    rec.CachedAt.reset();
  } else {
    rec.CachedAt = clampToWallTime(*t);
  }
}

}  // namespace

korvo::StatusOr<Result> DecodeResult(std::string_view in) {
  Result rec;
  if (Status st = DecodeResultInto(in, rec); !st) return Fail(st.error());
  return rec;
}

korvo::Status DecodeResultInto(std::string_view in, Result& rec) {
  std::string stamp;
  std::optional<Error> badStamp;
  size_t next = 0;  // records are written in field order: the next key is most likely further on
  Status st = json::DecodeRecord(in, "a cached record", true, [&](json::Reader& r, std::string_view key) {
    if (key == "cached_at") return readStamp(r, rec, stamp, badStamp);
    const verdict::Field* f = nullptr;
    for (size_t i = next; i < std::size(verdict::kFields) && f == nullptr; ++i) {
      if (verdict::kFields[i].name == key) f = &verdict::kFields[i], next = i + 1;
    }
    if (f == nullptr) f = json::Match(key, verdict::kFields);
    if (f != nullptr) {
      if (f->flag != nullptr) r.Bool(f->name, rec.verdict.*(f->flag));
      else r.String(f->name, rec.verdict.*(f->text));
    } else if (json::KeyMatches(key, "cached_at")) {
      readStamp(r, rec, stamp, badStamp);
    } else {
      r.Skip();
    }
  });
  if (!st) return Fail(Wrap("decoding cached record", st.error()));
  if (badStamp) return Fail(Wrap("decoding cached record", *badStamp));
  return {};
}

}  // namespace korvo::cache
