// Indicators: lookup keys, IP text and the indicator list.
#include "checker/ioc.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"

namespace korvo::checker {
namespace {

constexpr char kShopExample[] = "0f59463c606c5b0e5d3da81f36e3f7c175ac230c60e75c2144ce3b752247607c";
constexpr char k192021[] = "37fcff24bf62035b2b08020afc08b4fecd4fcffce57ab23518e3561ff0fe76b9";
constexpr char k2001db81[] = "5afd19e856d1c18d17d600dfd2b5f534992333985e126c2a951047102c1ed536";
constexpr char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(HashIOC, SameKeyForEquivalentTexts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"shop.example", kShopExample},
      {"Shop.Example.", kShopExample},
      {" SHOP.EXAMPLE...\t", kShopExample},
      {"\xc2\xa0shop.example\xe3\x80\x80", kShopExample},
      {"192.0.2.1", k192021},
      {"::FFFF:192.0.2.1", k192021},
      {"::ffff:c000:0201", k192021},
      {" 192.0.2.1. ", k192021},
      {"2001:DB8:0:0:0:0:0:1", k2001db81},
      {"2001:0db8::0001", k2001db81},
      {"", kEmpty},
      {" ... ", kEmpty},
  };
  for (const auto& c : cases) EXPECT_EQ(hashIOC(c.in), c.want) << c.in;
  // Texts that are not short ASCII take the general lower-casing.
  EXPECT_EQ(hashIOC("\xc3\x84PFEL.example"), hashIOC("\xc3\xa4pfel.example"));
  EXPECT_EQ(hashIOC(std::string(300, 'A') + ".example"), hashIOC(std::string(300, 'a') + ".example"));
  EXPECT_EQ(KeyOf("Shop.Example.").View(), kShopExample);
  // Not IP texts: hashed as they are after trimming and lower-casing.
  EXPECT_NE(hashIOC("192.0.2.01"), k192021);
  EXPECT_NE(hashIOC("[2001:db8::1]"), k2001db81);
  EXPECT_NE(hashIOC("2001:db8::1%eth0"), k2001db81);
}

TEST(IsIP, UntouchedText) {
  EXPECT_TRUE(isIP("192.0.2.1"));
  EXPECT_TRUE(isIP("2001:DB8::1"));
  EXPECT_TRUE(isIP("::ffff:192.0.2.1"));
  // hashIOC cleans its input before the address test, while isIP judges the text as given, so a
  // leading space or a trailing dot is enough to fail here.
  EXPECT_FALSE(isIP(" 192.0.2.1"));
  EXPECT_FALSE(isIP("192.0.2.1."));
  EXPECT_FALSE(isIP("shop.example"));
  EXPECT_FALSE(isIP(""));
}

// A missing scheme is accepted, user info is dropped, and percent escapes are decoded to UTF-8
// bytes without conversion to an ASCII host form.
TEST(LookupDomainForURL, Hosts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://SHOP.example/x", "shop.example"},
      {"Shop.Example:8080/a", "shop.example"},
      {"http://user:pw@Shop.Example/", "shop.example"},
      {"https://[2001:DB8::1]:443/", "2001:db8::1"},
      {"https://b%C3%BCcher.example/", "b\xc3\xbc" "cher.example"},
  };
  for (const auto& c : cases) {
    auto got = lookupDomainForURL(c.in);
    // Stops the test on failure, since *got below needs a value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  auto bad = lookupDomainForURL("ftp://shop.example");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "url must use http or https scheme, got \"ftp\"");
}

std::vector<iocEntry> entriesOf(std::string_view domain, std::string_view ip, const std::vector<std::string>& urls) {
  IndicatorList list(domain, ip, urls);
  std::vector<iocEntry> out;
  for (const Indicator& i : list) out.push_back(i.Entry());
  return out;
}

TEST(IndicatorList, OrderAndDeduplication) {
  korvo::testing::LogCapture log;
  // More URLs than the list holds in place, so the kept hosts must survive its growth.
  auto list = entriesOf("Shop.Example", "192.0.2.1",
                        {"https://shop.example/x", "http://SHOP.example:81/other", "ftp://bad.example",
                         "https://192.0.2.1/", "https://Shop.Example/", "https://second.example/a",
                         "https://second.example/b", "https://t.example/", "https://u.example/", "https://v.example/"});
  std::vector<iocEntry> want = {
      {"domain", "Shop.Example", "Shop.Example"},
      {"ip", "192.0.2.1", "192.0.2.1"},
      {"url", "https://shop.example/x", "shop.example"},  // differs from "Shop.Example" as a seen text
      {"url", "https://second.example/a", "second.example"},
      {"url", "https://t.example/", "t.example"},
      {"url", "https://u.example/", "u.example"},
      {"url", "https://v.example/", "v.example"},
  };
  EXPECT_EQ(list, want);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      " checker: skipping invalid URL \"ftp://bad.example\": url must use http or https scheme, got \"ftp\"\n"))
      << lines[0];
}

TEST(IndicatorList, SeenTextsAreSharedAcrossKinds) {
  korvo::testing::LogCapture log;
  // The URL host equals the sender domain text, so it adds nothing; neither do empty inputs.
  auto list = entriesOf("shop.example", "", {"https://SHOP.example/x"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Type, "domain");
  // A domain equal to the IP text: one entry. Nothing is trimmed or lower-cased.
  list = entriesOf("192.0.2.1", "192.0.2.1", {});
  ASSERT_EQ(list.size(), 1u);
  list = entriesOf(" Shop.Example ", "::FFFF:192.0.2.1", {});
  EXPECT_EQ(list[0].LookupValue, " Shop.Example ");
  EXPECT_EQ(list[1].LookupValue, "::FFFF:192.0.2.1");
  EXPECT_TRUE(entriesOf("", "", {}).empty());
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace korvo::checker
