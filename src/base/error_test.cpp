// Error values: messages through wrapping, sentinels compared by identity.
#include "base/error.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

const Error& timeoutErr() {
  static const Error e = Error::Sentinel("timeout");
  return e;
}

StatusOr<int> failing() { return Fail(Wrap("api lookup", Wrap("connect", timeoutErr()))); }

TEST(Error, WrapKeepsCauseAndComparesSentinelsByIdentity) {
  StatusOr<int> r = failing();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "api lookup: connect: timeout");
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Message(), "connect: timeout");
  EXPECT_TRUE(r.error().Is(timeoutErr()));
  // Same text, different error: not the sentinel.
  EXPECT_FALSE(Error("timeout").Is(timeoutErr()));
  EXPECT_FALSE(timeoutErr().Is(r.error()));
  EXPECT_EQ(fmt::format("x: {}", r.error()), "x: api lookup: connect: timeout");
  // An error with a text of its own stays recognisable by the sentinel behind it.
  Error own = WithCause("context deadline exceeded", timeoutErr());
  EXPECT_EQ(own.Message(), "context deadline exceeded");
  EXPECT_TRUE(Wrap("send", own).Is(timeoutErr()));
}

TEST(Error, StatusAndErrnoText) {
  Status ok;
  EXPECT_TRUE(ok);
  Status bad = Fail("boom");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "boom");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
}

}  // namespace
}  // namespace korvo
