// redis_url and redis_sentinels as operators write them, and the mistakes they make.
#include "redis/endpoint.h"

#include <gtest/gtest.h>

namespace korvo::redis {
namespace {

using S = Endpoint::Scheme;

TEST(Endpoint, URLs) {
  struct Case {
    std::string url;
    Endpoint want;
  } cases[] = {
      {"redis://cache.example", {.address = {"cache.example", 6379}}},
      {"redis://10.0.0.5:6380/2", {.address = {"10.0.0.5", 6380}, .db = 2}},
      {"rediss://agent@cache.example/1", {.scheme = S::kRediss, .address = {"cache.example", 6379}, .user = "agent", .db = 1}},
      {"redis://agent:p%40ss%3Aw@[2001:db8::1]:7000", {.address = {"2001:db8::1", 7000}, .user = "agent", .password = "p@ss:w"}},
      {"redis://:secret@h", {.address = {"h", 6379}, .password = "secret"}},
      // The host is Sentinel's to give: scheme, user and database only.
      {"rediss://agent@/3", {.scheme = S::kRediss, .address = {"", 6379}, .user = "agent", .db = 3}},
      {"unix:///run/redis/redis.sock", {.scheme = S::kUnix, .path = "/run/redis/redis.sock"}},
  };
  for (const auto& c : cases) {
    auto e = ParseURL(c.url);
    ASSERT_TRUE(e) << c.url << ": " << e.error().Message();
    EXPECT_EQ(*e, c.want) << c.url;
  }
  EXPECT_EQ(ParseURL("redis://u:pw@[::1]:7000")->Where(), "[::1]:7000");
}

TEST(Endpoint, BadURLsNeverEchoThePassword) {
  struct Case {
    std::string url, msg;
  } cases[] = {
      {"http://h", "the scheme must be redis://, rediss:// or unix://"},
      {"cache.example:6379", "the scheme must be redis://, rediss:// or unix://"},
      {"redis://u:hunter2@h:0", "bad port"},
      {"redis://u:hunter2@h:70000", "bad port"},
      {"redis://u:hunter2@h:", "empty port"},
      {"redis://u:hunter2@h/x", "the database must be a number"},
      {"redis://u:hunter2@h/-1", "the database must be a number"},
      {"redis://u:hunter2%zz@h", "bad percent escape in the password"},
      {"redis://h?db=1", "query and fragment are not supported"},
      {"redis://[::1", "missing ']' in address"},
      {"redis://[10.0.0.1]", "not an IPv6 address in brackets"},
      {"redis://bad host", "bad character in host name"},
      {"unix://relative.sock", "unix:// needs an absolute socket path"},
  };
  for (const auto& c : cases) {
    auto e = ParseURL(c.url);
    ASSERT_FALSE(e) << c.url;
    EXPECT_EQ(e.error().Message(), c.msg) << c.url;
  }
}

TEST(Endpoint, Sentinels) {
  auto s = ParseSentinels("10.0.0.1:26379, s2.example ,[::1]:5000");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*s, (std::vector<HostPort>{{"10.0.0.1", 26379}, {"s2.example", 26379}, {"::1", 5000}}));
  EXPECT_EQ((*s)[2].Text(), "[::1]:5000");

  EXPECT_EQ(ParseSentinels("a:1,,b:2").error().Message(), "empty entry");
  EXPECT_EQ(ParseSentinels("").error().Message(), "empty entry");
  EXPECT_EQ(ParseSentinels("a:1,b:x").error().Message(), "\"b:x\": bad port");
  EXPECT_EQ(ParseSentinels(":26379").error().Message(), "\":26379\": missing host");
}

}  // namespace
}  // namespace korvo::redis
