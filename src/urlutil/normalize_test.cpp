// URL normalisation: accepted and refused URLs and their normal forms.
#include "urlutil/normalize.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace korvo::urlutil {
namespace {

TEST(Normalize, CanonicalForms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Shop.Example/Path/", "https://shop.example/Path"},
      {"HTTP://Shop.Example:8080/a//", "http://shop.example:8080/a"},
      {"https://shop.example/", "https://shop.example"},
      {"https://shop.example", "https://shop.example"},
      {"  \t https://shop.example/x \n", "https://shop.example/x"},
      {"https://[2001:DB8::1]:443/", "https://[2001:db8::1]:443"},
      {"https://shop.example/a?B=1#Frag", "https://shop.example/a?B=1#Frag"},
      {"https://shop.example/%25zz", "https://shop.example"},  // second decoding fails: no path
      {"https://shop.example/%252F%2541", "https://shop.example//A"},  // "/%2F%41" decoded again
      {"https://shop.example/a%2Bb+c", "https://shop.example/a+b+c"},
      {"https://shop.example/a b", "https://shop.example/a%20b"},
      {"https://shop.example/x%3Fy", "https://shop.example/x%3Fy"},
      {"https://shop.example/a?", "https://shop.example/a?"},           // empty query kept
      {"https://shop.example/a?x=%zz&y=a b", "https://shop.example/a?x=%zz&y=a b"},  // query untouched
      {"https://shop.example/#", "https://shop.example"},
      {"https://shop.example/#a%20b", "https://shop.example#a%20b"},
      {"https://User:PaSS@Shop.Example/", "https://User:PaSS@shop.example"},
      {"https://us%40er:p%3Aw@shop.example", "https://us%40er:p%3Aw@shop.example"},
      {"https://@shop.example", "https://@shop.example"},
      {"https://B%C3%9CCHER.example/", "https://b\xc3\xbc" "cher.example"},  // decoded, lower-cased, Unicode kept
      {"https://\xc3\x84RGER.example", "https://\xc3\xa4rger.example"},
      {"https://shop.example:/x", "https://shop.example:/x"},
      {"HtTpS://shop.example", "https://shop.example"},
  };
  for (const auto& c : cases) {
    auto got = Normalize(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Normalize, Errors) {
  struct Case {
    std::string in, want;  // want: exact message, or a prefix ending in ": "
  } cases[] = {
      {"   ", "empty URL"},
      {"", "empty URL"},
      {"ftp://shop.example/file", "url must use http or https scheme, got \"ftp\""},
      {"FTP://shop.example/file", "url must use http or https scheme, got \"ftp\""},
      {"https:///path", "no host in URL \"https:///path\""},
      {"/path", "no host in URL \"https:///path\""},
      {"shop.example/go?to=http://other.example", "no host in URL \"shop.example/go?to=http://other.example\""},
      {"https:shop.example?://", "no host in URL \"https:shop.example?://\""},
      {"https://user@/x", "no host in URL \"https://user@/x\""},
      {"https://sh op.example/", "parse URL: "},
      {"https://shop.example:port/", "parse URL: "},
      {"https://shop.example/%zz", "parse URL: "},
      {"https://shop.example/a#%z", "parse URL: "},
      {"https://%41.example/", "parse URL: "},         // ASCII may not be escaped in a host
      {"https://shop.example/a\x01", "parse URL: "},    // control character
      {"https://shop.example/a?q=\x7f", "parse URL: "},
      {"https://shop.example/#a\tb", "parse URL: "},
      {"https://us er@shop.example", "parse URL: "},
      {"https://[2001:db8::1/", "parse URL: "},
      {"https://[shop.example]/", "parse URL: "},
      {"https://[::1]x/", "parse URL: "},
      {"://x", "parse URL: "},
      {"1a:b/c?u=://", "parse URL: "},  // no scheme, colon in first segment
      {"a:b/c?u=://", "no host in URL \"a:b/c?u=://\""},
  };
  for (const auto& c : cases) {
    auto got = Normalize(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
    const std::string& msg = got.error().Message();
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(msg.starts_with(c.want)) << c.in << ": " << msg;
      ASSERT_NE(got.error().Cause(), nullptr) << c.in;
      EXPECT_EQ(msg, "parse URL: " + got.error().Cause()->Message());
    } else {
      EXPECT_EQ(msg, c.want) << c.in;
    }
  }
}

// The canonical form must itself be a URL that parses to the same host, so that the pipeline can
// take the host from it.
TEST(Normalize, OutputReparses) {
  for (std::string in : {"https://a%25b.example/", "https://x:y@[::FFFF:192.0.2.1]:8/p?q#f g",
                         "https://shop.example/%2541%3F/#x%23y", "http://\xff\xfe.example/\xc3"}) {
    auto n = Normalize(in);
    ASSERT_TRUE(n.has_value()) << in;
    auto again = ParseURL(*n);
    ASSERT_TRUE(again.has_value()) << *n << ": " << again.error().Message();
    auto first = ParseURL(in);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(again->host, text::ToLower(first->host)) << in;
  }
}

TEST(Hostname, StripsPortAndBrackets) {
  EXPECT_EQ(Hostname("shop.example:8080"), "shop.example");
  EXPECT_EQ(Hostname("shop.example:"), "shop.example");
  EXPECT_EQ(Hostname("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(Hostname("[2001:db8::1]"), "2001:db8::1");
  EXPECT_EQ(Hostname("shop.example"), "shop.example");
}

}  // namespace
}  // namespace korvo::urlutil
