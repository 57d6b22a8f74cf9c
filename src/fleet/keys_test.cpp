// Names, signed values and forget entries of the shared level.
#include "fleet/keys.h"

#include <gtest/gtest.h>

namespace korvo::fleet {
namespace {

const std::string kKey(64, 'a');
const std::string kOther = std::string(63, 'a') + "b";
constexpr char kRecord[] = R"({"malicious":true,"reason":"x","cached_at":"2026-01-02T03:04:05Z"})";

TEST(Keys, NamesWithAndWithoutASecret) {
  KeyScheme plain("korvo:v1", "");
  EXPECT_EQ(plain.VerdictKey(kKey), "korvo:v1:{" + kKey + "}:v");
  EXPECT_EQ(plain.LockKey(kKey), "korvo:v1:{" + kKey + "}:l");
  EXPECT_EQ(plain.ForgetStream(), "korvo:v1:forget");

  KeyScheme keyed("p", std::string(32, 's'));
  std::string n = keyed.Name(kKey);
  EXPECT_EQ(n.size(), 64u);
  EXPECT_NE(n, kKey);
  EXPECT_EQ(n, KeyScheme("q", std::string(32, 's')).Name(kKey));  // every host derives the same names
  EXPECT_NE(n, KeyScheme("p", std::string(32, 't')).Name(kKey));
  EXPECT_NE(n, keyed.Name(kOther));
  EXPECT_EQ(keyed.VerdictKey(kKey), "p:{" + n + "}:v");
}

TEST(Keys, OnlyValuesSignedForTheirOwnNameAreUsed) {
  KeyScheme plain("p", "");
  EXPECT_EQ(plain.Seal("p:{a}:v", kRecord), kRecord);
  EXPECT_EQ(*plain.Unseal("p:{a}:v", kRecord), kRecord);

  KeyScheme keyed("p", std::string(32, 's'));
  const std::string name = keyed.VerdictKey(kKey), other = keyed.VerdictKey(kOther);
  std::string sealed = keyed.Seal(name, kRecord);
  EXPECT_EQ(*keyed.Unseal(name, sealed), kRecord);
  std::string tampered = sealed;
  tampered[tampered.size() - 5] ^= 1;
  struct {
    const char* what;
    std::string name, value;
  } refused[] = {
      {"unsigned", name, kRecord},
      {"tampered record", name, tampered},
      {"another indicator's verdict", other, sealed},
      {"another secret's signature", name, KeyScheme("p", std::string(32, 't')).Seal(name, kRecord)},
      {"shorter than a signature", name, "abc"},
  };
  for (const auto& c : refused) {
    auto r = keyed.Unseal(c.name, c.value);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Is(ErrInvalid())) << c.what;
  }
}

TEST(Keys, ForgetEntriesHideTheLookupKeyUnderASecret) {
  KeyScheme plain("p", "");
  EXPECT_EQ(plain.SealForget(kKey), kKey);
  EXPECT_EQ(*plain.UnsealForget(kKey), kKey);
  EXPECT_FALSE(plain.UnsealForget("not a lookup key"));

  KeyScheme keyed("p", std::string(32, 's'));
  std::string a = keyed.SealForget(kKey), b = keyed.SealForget(kKey);
  EXPECT_EQ(a.find(kKey), std::string::npos);
  EXPECT_NE(a, b);  // a fresh nonce each time
  EXPECT_EQ(*keyed.UnsealForget(a), kKey);
  std::string flipped = a;
  flipped[30] = flipped[30] == '0' ? '1' : '0';
  for (const std::string& bad : {flipped, kKey, std::string("zz"), KeyScheme("p", std::string(32, 't')).SealForget(kKey),
                                 KeyScheme("other", std::string(32, 's')).SealForget(kKey)}) {
    auto r = keyed.UnsealForget(bad);
    EXPECT_FALSE(r) << bad;
  }
}

}  // namespace
}  // namespace korvo::fleet
