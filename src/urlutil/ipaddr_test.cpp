// IP address text: what the parser accepts and how addresses print.
#include "urlutil/ipaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace korvo::urlutil {
namespace {

TEST(IPAddr, CanonicalText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.100.2.205", "10.100.2.205"},
      {"::FFFF:192.0.2.1", "192.0.2.1"},
      {"::ffff:c000:201", "192.0.2.1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},      // first of two equal runs
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},        // the longer run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},   // a lone zero group is "0"
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"::102:304", "::102:304"},           // IPv4-compatible: no dotted tail
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"fe80::abcd:0:0:0", "fe80::abcd:0:0:0"},
      {"fe80:0:0:abcd::", "fe80:0:0:abcd::"},
  };
  for (const auto& c : cases) {
    auto a = ParseIP(c.in);
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(FormatIP(*a), c.want) << c.in;
    // The printed form parses back to the same address.
    auto back = ParseIP(FormatIP(*a));
    ASSERT_TRUE(back.has_value()) << c.in;
    EXPECT_EQ(back->bytes, a->bytes) << c.in;
  }
}

TEST(IPAddr, Rejects) {
  for (std::string in : {"", " 192.0.2.1", "192.0.2.1 ", "192.0.2", "192.0.2.1.5", "192.0.2.01", "00.0.0.0",
                         "256.0.0.1", "1.2.3.-4", "1..2.3", "1.2.3.4.", "0x1.2.3.4", "192.0.2.1a",
                         ":", ":::", "1:::2", "1::2::3", ":1::", "1::2:", "12345::", "1:2:3:4:5:6:7:8:9",
                         "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8::", "::1%eth0", "fe80::1%25x", "[::1]",
                         "::ffff:1.2.3", "::1.2.3.04", "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3.4:5", "g::1",
                         "::abc.1.2.3", "1.2.3.4::"}) {
    EXPECT_FALSE(ParseIP(in).has_value()) << in;
  }
}

// Our printer against the C library's on addresses where the two agree, and the one family
// (IPv4-compatible) where the C library prints a dotted tail and we must not.
TEST(IPAddr, AgreesWithInetNtopExceptDottedTails) {
  for (std::string in : {"2001:db8::1", "2001:db8:0:0:1:0:0:1", "fe80::1:2", "1:0:0:2::3", "1::", "ffff::"}) {
    in6_addr raw{};
    ASSERT_EQ(inet_pton(AF_INET6, in.c_str(), &raw), 1);
    char buf[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, &raw, buf, sizeof buf), nullptr);
    EXPECT_EQ(FormatIP(*ParseIP(in)), buf) << in;
  }
  EXPECT_EQ(FormatIP(*ParseIP("::1.2.3.4")), "::102:304");
}

TEST(IPAddr, Kinds) {
  EXPECT_TRUE(ParseIP("192.0.2.1")->is4);
  EXPECT_TRUE(ParseIP("192.0.2.1")->IsV4Mapped());
  EXPECT_FALSE(ParseIP("::ffff:192.0.2.1")->is4);
  EXPECT_TRUE(ParseIP("::ffff:192.0.2.1")->IsV4Mapped());
  EXPECT_FALSE(ParseIP("::192.0.2.1")->IsV4Mapped());
  auto o = ParseIP("::ffff:192.0.2.1")->V4();
  EXPECT_EQ(o[0], 192);
  EXPECT_EQ(o[3], 1);
}

TEST(IPv4Range, Forms) {
  struct Case {
    std::string text;
    std::optional<IPv4Range> want;
  } cases[] = {
      {"127.0.0.2", IPv4Range{0x7f000002, 0x7f000002}},
      {"127.0.0.2-127.0.0.11", IPv4Range{0x7f000002, 0x7f00000b}},
      {"127.0.0.0/24", IPv4Range{0x7f000000, 0x7f0000ff}},
      {"0.0.0.0/0", IPv4Range{0, 0xffffffff}},
      {"10.1.2.3/32", IPv4Range{0x0a010203, 0x0a010203}},
      {"127.0.0.11-127.0.0.2", std::nullopt},  // backwards
      {"127.0.0.1/24", std::nullopt},          // host bits set
      {"127.0.0.0/33", std::nullopt},
      {"127.0.0.0/024", std::nullopt},
      {"127.0.0.0/", std::nullopt},
      {"::ffff:127.0.0.2", std::nullopt},      // IPv4 only
      {"127.0.0.2 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIPv4Range(c.text), c.want) << c.text;
  auto r = ParseIPv4Range("127.0.0.4-127.0.0.11");
  EXPECT_TRUE(r->Contains(*ParseIP("127.0.0.4")));
  EXPECT_TRUE(r->Contains(*ParseIP("::ffff:127.0.0.11")));
  EXPECT_FALSE(r->Contains(*ParseIP("127.0.0.12")));
  EXPECT_FALSE(r->Contains(*ParseIP("::1")));
}

}  // namespace
}  // namespace korvo::urlutil
