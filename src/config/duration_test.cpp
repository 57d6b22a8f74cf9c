// The duration syntax: every form it takes and every one it refuses.
#include "config/duration.h"

#include <gtest/gtest.h>

namespace korvo::config {
namespace {

using namespace std::chrono_literals;

// The last row reaches INT64_MAX through three terms: 2562047h and 47m make 9223372020000000000,
// and 16.854775807s adds 16854775807.
TEST(Duration, Valid) {
  struct Case {
    std::string in;
    int64_t ns;
  } cases[] = {
      {"0", 0}, {"+0", 0}, {"-0", 0}, {"0s", 0},
      {"90s", 90'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"500ms", 500'000'000},
      {"2m30.5s", 150'500'000'000},
      {"5.", -1}, {".5s", 500'000'000}, {"5.s", 5'000'000'000},
      {"1ns", 1}, {"1us", 1000}, {"1\xc2\xb5s", 1000}, {"1\xce\xbcs", 1000},
      {"-1.25m", -75'000'000'000},
      {"+10m", 600'000'000'000},
      {"1.0000000001s", 1'000'000'000},  // fraction cut to whole nanoseconds
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // -1 marks text that must be refused, so this table cannot hold a real result of -1ns. "5." is
    // such a row: it has a digit but no unit.
    if (c.ns == -1) {
      EXPECT_FALSE(d) << c.in;
      continue;
    }
    ASSERT_TRUE(d) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
}

TEST(Duration, Invalid) {
  // The last three rows fail at different checks: 9223372036854775808ns at the final test for
  // positive totals, 2562048h before it is multiplied by its unit, and the twenty nines while the
  // digits are read.
  struct Case {
    std::string in, msg;
  } cases[] = {
      {"", "invalid duration \"\""},
      {"10", "missing unit in duration \"10\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"10min", "unknown unit \"min\" in duration \"10min\""},
      {"10 m", "unknown unit \" m\" in duration \"10 m\""},
      {" 10m", "invalid duration \" 10m\""},
      {"-", "invalid duration \"-\""},
      {".s", "invalid duration \".s\""},
      {"1h-2m", "unknown unit \"h-\" in duration \"1h-2m\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"2562048h", "invalid duration \"2562048h\""},
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().Message(), c.msg);
  }
}

TEST(Duration, Format) {
  EXPECT_EQ(FormatDuration(0ns), "0s");
  EXPECT_EQ(FormatDuration(90min), "1h30m0s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(-2us), "-2\xc2\xb5s");
  // The magnitude 2^63 does not fit int64_t, so this value depends on the unsigned negation.
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(INT64_MIN)), "-2562047h47m16.854775808s");
}

}  // namespace
}  // namespace korvo::config
