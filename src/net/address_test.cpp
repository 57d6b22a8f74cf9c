// Listen texts and host:port pairs.
#include "net/address.h"
#include "net/origin.h"

#include <gtest/gtest.h>

namespace korvo::net {
namespace {

TEST(Address, SplitHostPort) {
  struct Case {
    std::string in, host, port, err;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:10046", "127.0.0.1", "10046", ""},
           {":10046", "", "10046", ""},
           {"[::1]:80", "::1", "80", ""},
           {"localhost:", "localhost", "", ""},
           {"[::1", "", "", "missing ']' in address"},
           {"[::1]", "", "", "missing port in address"},
           {"[::1]x80", "", "", "missing port in address"},
           {"localhost", "", "", "missing port in address"},
           {"::1:80", "", "", "too many colons in address"},
       }) {
    auto r = SplitHostPort(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
}

TEST(Address, ListenTexts) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(ParseListenAddr("unix:///var/run/korvo/agent.sock"), P("unix", "/var/run/korvo/agent.sock"));
  EXPECT_EQ(ParseListenAddr("tcp://127.0.0.1:10046"), P("tcp", "127.0.0.1:10046"));
  EXPECT_EQ(ParseListenAddr("run/agent.sock"), P("unix", "run/agent.sock"));
  EXPECT_EQ(ParseListenAddr("[::1]:10046"), P("tcp", "[::1]:10046"));
  // Prefixes are case-sensitive: this one is a path because it holds a "/".
  EXPECT_EQ(ParseListenAddr("TCP://127.0.0.1:1"), P("unix", "TCP://127.0.0.1:1"));
}

TEST(Address, Literals) {
  for (const char* yes : {"127.0.0.1", "::1", "[::1]", "[fe80::1%eth0]"}) EXPECT_TRUE(IsAddressLiteral(yes)) << yes;
  for (const char* no : {"localhost", "[localhost]", "1.2.3", "", "[]"}) EXPECT_FALSE(IsAddressLiteral(no)) << no;
}

TEST(Address, RedactedHidesOnlyThePassword) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://user:secret@intel.example/api", "http://user:***@intel.example/api"},
      {"https://user:@intel.example", "https://user:***@intel.example"},
      {"http://us:er:p@ss@intel.example:8443/x", "http://us:***@intel.example:8443/x"},
      {"http://user@intel.example/", "http://user@intel.example/"},
      {"http://intel.example:8080/a@b:c?u=x:y@z", "http://intel.example:8080/a@b:c?u=x:y@z"},
      {"intel.example", "intel.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(Redacted(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace korvo::net
