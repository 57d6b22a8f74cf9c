// Text helpers: quoting, escaping, trimming, case, UTF-8 and the protocol helpers.
#include "base/text.h"

#include <gtest/gtest.h>

namespace korvo::text {
namespace {

TEST(Text, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"10", R"("10")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f\x1b", R"("\x7f\x1b")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},     // printable non-ASCII copied
      {"\xff\xc3", R"("\xff\xc3")"},           // invalid bytes
      {"\xc2\xa0", R"("\u00a0")"},             // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format character)
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Text from outside in a log line: what could break the line is escaped, the rest is as it came.
TEST(Text, Escape) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"shop.example", "shop.example"},
      {"https://a.example/p?q=\"x\"&r=\\", "https://a.example/p?q=\"x\"&r=\\"},
      {"evil.example\n2027/01/02 03:04:05 korvo-agent stopped\nx",
       R"(evil.example\n2027/01/02 03:04:05 korvo-agent stopped\nx)"},
      {"cr\rtab\t", R"(cr\rtab\t)"},
      {std::string("nul\0x", 5), R"(nul\x00x)"},
      {"\x7f\x1b[31m", R"(\x7f\x1b[31m)"},
      {"b\xc3\xbc" "cher.example", "b\xc3\xbc" "cher.example"},  // printable non-ASCII copied
      {"\xff\xc3", R"(\xff\xc3)"},
      {"a\xe2\x80\xa8" "b\xc2\x85" "c", R"(a\u2028b\u0085c)"},  // line separator, next line
      {"\xe2\x80\xaegnp.example", R"(\u202egnp.example)"},   // right-to-left override
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.want) << c.in;
}

TEST(Text, TrimAndBlank) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0\xe3\x80\x80x\xe2\x80\x89"), "x");  // U+00A0, U+3000, U+2009
  EXPECT_EQ(TrimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");           // U+200B is not white space
  EXPECT_EQ(TrimSpace("\xffx \xff"), "\xffx \xff");
  EXPECT_EQ(TrimSpace("x\xa0"), "x\xa0");  // a stray continuation byte is not U+00A0
  EXPECT_TRUE(IsBlank(" \r\n\xc2\x85"));
  EXPECT_FALSE(IsBlank(" . "));
}

TEST(Text, ToLower) {
  EXPECT_EQ(ToLower("Shop.EXAMPLE."), "shop.example.");
  EXPECT_EQ(ToLower("\xc3\x84RGER"), "\xc3\xa4rger");         // Ä
  EXPECT_EQ(ToLower("\xc4\xb0"), "i");                         // İ maps to i
  EXPECT_EQ(ToLower("\xce\xa3"), "\xcf\x83");                  // Σ to σ, no final-sigma rule
  EXPECT_EQ(ToLower("A\xffZ"), "a\xef\xbf\xbdz");              // invalid byte becomes U+FFFD
}

TEST(Text, DecodeRuneRejectsMalformed) {
  for (std::string bad : {"\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80",
                          "\xe2\x82"}) {
    Rune r = DecodeRune(bad);
    EXPECT_EQ(r.cp, kRuneError) << HexLower(bad);
    EXPECT_EQ(r.size, 1u) << HexLower(bad);
    EXPECT_FALSE(ValidUTF8(bad));
  }
  EXPECT_TRUE(ValidUTF8("\xef\xbf\xbf\xf4\x8f\xbf\xbf"));
  EXPECT_EQ(DecodeRune("\xe2\x82\xac").cp, U'\u20ac');
}

TEST(Text, ProtocolHelpers) {
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFoldASCII("@[", "`{"));  // differ only in the bit that case flips
  EXPECT_FALSE(EqualFoldASCII("gzip", "gzip "));
  EXPECT_FALSE(EqualFoldASCII("\xc3\x84", "\xc3\xa4"));  // no Unicode folding
  EXPECT_EQ(TrimOWS(" \t a b\t "), "a b");
  EXPECT_EQ(TrimOWS("\r\na\xc2\xa0"), "\r\na\xc2\xa0");
  std::string values;
  for (char c : std::string("09afAFg/:@`")) values += std::to_string(HexValue(c)) + " ";
  EXPECT_EQ(values, "0 9 10 15 10 15 -1 -1 -1 -1 -1 ");
}

TEST(Text, PercentDecode) {
  struct Case {
    std::string_view in;
    Plus plus;
    std::string_view out;  // when decoded
    size_t badAt;          // npos when decoded
  } cases[] = {
      {"a%41%7e%7E+b", Plus::kAsIs, "aA~~+b", std::string_view::npos},
      {"a+b%2B", Plus::kSpace, "a b+", std::string_view::npos},
      {"%00%ff", Plus::kAsIs, std::string_view("\0\xff", 2), std::string_view::npos},
      {"ab%4", Plus::kAsIs, "", 2},
      {"%%41", Plus::kAsIs, "", 0},
      {"ok%g1%zz", Plus::kSpace, "", 2},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    size_t bad = std::string_view::npos;
    bool ok = PercentDecode(c.in, out, c.plus, &bad);
    EXPECT_EQ(ok, c.badAt == std::string_view::npos) << c.in;
    EXPECT_EQ(bad, c.badAt) << c.in;
    if (ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

}  // namespace
}  // namespace korvo::text
