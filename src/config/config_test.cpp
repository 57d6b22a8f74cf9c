// The configuration keys: defaults, values as written, and the errors of bad ones.
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/product.h"
#include "base/text.h"

namespace korvo::config {
namespace {

using namespace std::chrono_literals;

StatusOr<Config> decode(const std::string& yaml) { return Decode(yaml, "agent.yml"); }

TEST(Config, DefaultsFromEmptyAndCommentOnlyFiles) {
  for (std::string text : {"", "# nothing here\n", "---\n"}) {
    auto c = decode(text);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->APIURL, kDefaultAPIURL);
    EXPECT_EQ(c->APIKey, "");
    EXPECT_EQ(c->Listen, "unix:///var/run/korvo/agent.sock");
    EXPECT_EQ(c->CacheTTL, 10min);
    EXPECT_EQ(c->CachePath, "/var/lib/korvo/cache.db");
    EXPECT_EQ(c->LogLevel, "info");
    EXPECT_EQ(c->RejectMessage, "550 Message rejected: sender listed in Korvo Intel (phishing)");
    EXPECT_FALSE(c->HTTPEnabled);
    EXPECT_EQ(c->HTTPListen, "127.0.0.1:10046");
    EXPECT_TRUE(c->DNSBLEnabled);
    EXPECT_EQ(c->DNSBLZone, kDefaultDNSBLZone);
    EXPECT_TRUE(c->ReportingEnabled);
    EXPECT_EQ(c->QueueSize, 1000);
    EXPECT_EQ(c->PolicyConnections, 64);
    EXPECT_EQ(c->APIMaxConnections, 256);
    EXPECT_EQ(c->APICAFile, "");
    EXPECT_EQ(c->DNSBLListed, std::vector<urlutil::IPv4Range>{*urlutil::ParseIPv4Range("127.0.0.2")});
    EXPECT_TRUE(c->UnknownKeys.empty());
  }
}

TEST(Config, ValuesAsWritten) {
  auto c = decode(
      "api_url: https://intel.example/\n"
      "api_key: 12345\n"
      "listen: inet:127.0.0.1:9998\n"
      "cache_ttl: 1h30m\n"
      "cache_path: ~\n"
      "log_level: debug\n"
      "reject_message: '550 go away'\n"
      "http_enabled: yes\n"
      "http_listen:\n"
      "dnsbl_enabled: Off\n"
      "dnsbl_zone: bl.example.\n"
      "reporting_enabled: N\n"
      "queue_size: 1\n"
      "policy_connections: 120\n"
      "api_max_connections: 32\n"
      "api_ca_file:\n"
      "unknown_key: [1, 2]\n"
      "dnsbl_listed: [127.0.0.2, 127.0.0.4-127.0.0.11, 127.1.0.0/16]\n"
      "cache_tll: 5m\n"
      "http_enable:\n");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->APIURL, "https://intel.example/");
  EXPECT_EQ(c->APIKey, "12345");
  EXPECT_EQ(c->Listen, "inet:127.0.0.1:9998");
  EXPECT_EQ(c->CacheTTL, 90min);
  EXPECT_EQ(c->CachePath, "/var/lib/korvo/cache.db");  // null keeps the default
  EXPECT_EQ(c->LogLevel, "debug");
  EXPECT_EQ(c->RejectMessage, "550 go away");
  EXPECT_TRUE(c->HTTPEnabled);
  EXPECT_EQ(c->HTTPListen, "127.0.0.1:10046");
  EXPECT_FALSE(c->DNSBLEnabled);
  EXPECT_EQ(c->DNSBLZone, "bl.example.");
  EXPECT_FALSE(c->ReportingEnabled);
  EXPECT_EQ(c->QueueSize, 1);
  EXPECT_EQ(c->PolicyConnections, 120);
  EXPECT_EQ(c->APIMaxConnections, 32);
  EXPECT_EQ(c->APICAFile, "");
  EXPECT_EQ(c->DNSBLListed, (std::vector<urlutil::IPv4Range>{{0x7f000002, 0x7f000002}, {0x7f000004, 0x7f00000b},
                                                              {0x7f010000, 0x7f01ffff}}));
  // Unknown keys are ignored, misspelt ones too, and named in the order the file has them.
  EXPECT_EQ(c->UnknownKeys, (std::vector<std::string>{"unknown_key", "cache_tll", "http_enable"}));
}

TEST(Config, QueueSizeAndTTLValues) {
  struct Case {
    std::string yaml;
    int64_t queue;
    std::chrono::nanoseconds ttl;
    int64_t policy = 64;
  } cases[] = {
      {"queue_size: 0", 1000, 10min},
      {"queue_size: -5", 1000, 10min},
      {"queue_size: 9223372036854775807", INT64_MAX, 10min},
      {"queue_size: 0x10", 16, 10min},
      {"cache_ttl: 90s", 1000, 90s},
      {"cache_ttl: 1.5h", 1000, 90min},
      {"cache_ttl: 500ms", 1000, 500ms},
      {"cache_ttl:", 1000, 10min},
      {"cache_ttl: null", 1000, 10min},
      {"policy_connections: 1", 1000, 10min, 1},
      {"policy_connections: 256", 1000, 10min, 256},
      {"policy_connections:", 1000, 10min, 64},
  };
  for (const auto& c : cases) {
    auto r = decode(c.yaml);
    ASSERT_TRUE(r) << c.yaml << ": " << r.error().Message();
    EXPECT_EQ(r->QueueSize, c.queue) << c.yaml;
    EXPECT_EQ(r->CacheTTL, c.ttl) << c.yaml;
    EXPECT_EQ(r->PolicyConnections, c.policy) << c.yaml;
  }
}

TEST(Config, Errors) {
  struct Case {
    std::string yaml, msg;
  } cases[] = {
      {"cache_ttl: 10", "invalid cache_ttl \"10\": missing unit in duration \"10\""},
      {"cache_ttl: \"\"", "invalid cache_ttl \"\": invalid duration \"\""},
      {"cache_ttl: 0s", "invalid cache_ttl \"0s\": must be greater than zero"},
      {"cache_ttl: -1m", "invalid cache_ttl \"-1m\": must be greater than zero"},
      {"http_enabled: maybe", "parsing config agent.yml: yaml: line 1: cannot decode \"maybe\" as a boolean for http_enabled"},
      {"http_enabled: 'yes'", "parsing config agent.yml: yaml: line 1: cannot decode \"yes\" as a boolean for http_enabled"},
      {"listen: a\nqueue_size: ten", "parsing config agent.yml: yaml: line 2: cannot decode \"ten\" as a 64-bit integer for queue_size"},
      {"queue_size: \"10\"", "parsing config agent.yml: yaml: line 1: cannot decode \"10\" as a 64-bit integer for queue_size"},
      {"queue_size: 9223372036854775808", "parsing config agent.yml: yaml: line 1: cannot decode \"9223372036854775808\" as a 64-bit integer for queue_size"},
      {"queue_size: 1.5", "parsing config agent.yml: yaml: line 1: cannot decode \"1.5\" as a 64-bit integer for queue_size"},
      {"listen: a\n\nlisten: b\n", "parsing config agent.yml: yaml: line 3: mapping key \"listen\" already defined at line 1"},
      {"foo: 1\nfoo: 2\n", "parsing config agent.yml: yaml: line 2: mapping key \"foo\" already defined at line 1"},
      {"api_key: [a, b]", "parsing config agent.yml: yaml: line 1: cannot decode a sequence into the text key api_key"},
      {"dnsbl_enabled:\n  a: 1", "parsing config agent.yml: yaml: line 2: cannot decode a mapping as a boolean for dnsbl_enabled"},
      {"- a\n- b", "parsing config agent.yml: yaml: line 1: the document is not a mapping"},
      {"just text", "parsing config agent.yml: yaml: line 1: the document is not a mapping"},
      {"listen: [unclosed", "parsing config agent.yml: yaml: line 1, column 1: end of sequence flow not found"},
      {"policy_connections: 0", "invalid policy_connections 0: must be greater than zero"},
      {"policy_connections: -5", "invalid policy_connections -5: must be greater than zero"},
      {"policy_connections: many", "parsing config agent.yml: yaml: line 1: cannot decode \"many\" as a 64-bit integer for policy_connections"},
      {"policy_connections: '120'", "parsing config agent.yml: yaml: line 1: cannot decode \"120\" as a 64-bit integer for policy_connections"},
      {"policy_connections: 2.5", "parsing config agent.yml: yaml: line 1: cannot decode \"2.5\" as a 64-bit integer for policy_connections"},
      {"api_max_connections: 0", "invalid api_max_connections 0: must be greater than zero"},
      {"api_max_connections: many", "parsing config agent.yml: yaml: line 1: cannot decode \"many\" as a 64-bit integer for api_max_connections"},
      {"api_ca_file: [a]", "parsing config agent.yml: yaml: line 1: cannot decode a sequence into the text key api_ca_file"},
      {"dnsbl_listed: 127.0.0", "invalid dnsbl_listed \"127.0.0\": not an IPv4 address or range"},
      {"dnsbl_listed: [127.0.0.2, ::1]", "invalid dnsbl_listed \"::1\": not an IPv4 address or range"},
      {"dnsbl_listed: []", "invalid dnsbl_listed: names no address"},
      {"dnsbl_listed:\n  a: 1", "parsing config agent.yml: yaml: line 2: cannot decode a mapping into the list key dnsbl_listed"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().Message(), c.msg) << c.yaml;
  }
}

// Gives the test a directory named after the process id, so that test processes running at once do
// not share files. TearDown also runs after a failed ASSERT, so the directory is removed in that
// case too.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("korvo-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(LoadTest, FileStates) {
  // A missing file and a missing parent directory both fail to open with ENOENT, which Load
  // answers with the defaults.
  auto missing = Load((dir_ / "nope.yml").string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->QueueSize, 1000);
  auto missingDir = Load((dir_ / "no/such/dir.yml").string());
  EXPECT_TRUE(missingDir);

  // Fails in read, not in open, and so covers the error path that must close the descriptor.
  auto isDir = Load(dir_.string());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().Message(), "reading config " + dir_.string() + ": is a directory");

  // The temporary stream closes at the end of the statement, so the content is written before Load
  // runs.
  std::ofstream(dir_ / "plain") << "x";
  // A plain file used as a directory gives ENOTDIR, which does not count as a missing file even
  // though nothing can exist at that path.
  auto notDir = Load((dir_ / "plain/agent.yml").string());
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().Message(), "reading config " + (dir_ / "plain/agent.yml").string() + ": not a directory");

  std::ofstream(dir_ / "ok.yml") << "queue_size: 7\n";
  auto ok = Load((dir_ / "ok.yml").string());
  ASSERT_TRUE(ok);
  // 7 differs from the default of 1000, so it can only come from the file.
  EXPECT_EQ(ok->QueueSize, 7);
}

TEST_F(LoadTest, RedisKeys) {
  auto none = decode("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->SharedLevel());
  EXPECT_EQ(none->RedisMaster, "korvo");
  EXPECT_EQ(none->RedisTimeout, 100ms);
  EXPECT_EQ(none->RedisPrefix, "korvo:v1");
  EXPECT_FALSE(none->RedisReadOnly);
  // Without a shared level the files are not read: a missing one is no error.
  EXPECT_TRUE(decode("redis_password_file: /nonexistent/pw\nredis_key_file: /nonexistent/key\n"));

  std::string pw = (dir_ / "pw").string(), key = (dir_ / "key").string(), ca = (dir_ / "ca.pem").string();
  std::ofstream(pw) << "s3cret\r\nsecond line\n";
  std::ofstream(key) << std::string(32, 'k');
  std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  auto full = decode("redis_url: rediss://agent@cache.example:6380/2\nredis_password_file: " + pw +
                     "\nredis_tls_ca_file: " + ca + "\nredis_key_file: " + key +
                     "\nredis_timeout: 250ms\nredis_prefix: fleet:v2\nredis_read_only: yes\n");
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_TRUE(full->SharedLevel());
  EXPECT_EQ(full->RedisEndpoint, (redis::Endpoint{.scheme = redis::Endpoint::Scheme::kRediss,
                                                  .address = {"cache.example", 6380},
                                                  .user = "agent",
                                                  .password = "s3cret",
                                                  .db = 2}));
  EXPECT_EQ(full->RedisTLSCAFile, ca);
  EXPECT_EQ(full->RedisKey, std::string(32, 'k'));
  EXPECT_EQ(full->RedisTimeout, 250ms);
  EXPECT_EQ(full->RedisPrefix, "fleet:v2");
  EXPECT_TRUE(full->RedisReadOnly);

  // Sentinel gives the address; the URL only the scheme, user and database. A password in the
  // URL does as well as the file.
  auto sentinel = decode("redis_sentinels: 10.0.0.1:26379,10.0.0.2\nredis_master: mx\nredis_url: redis://agent:pw@/1\n");
  ASSERT_TRUE(sentinel) << sentinel.error().Message();
  EXPECT_TRUE(sentinel->SharedLevel());
  EXPECT_EQ(sentinel->RedisSentinels, (std::vector<redis::HostPort>{{"10.0.0.1", 26379}, {"10.0.0.2", 26379}}));
  EXPECT_EQ(sentinel->RedisMaster, "mx");
  EXPECT_EQ(sentinel->RedisEndpoint.password, "pw");
  EXPECT_EQ(sentinel->RedisEndpoint.db, 1);
  EXPECT_TRUE(decode("redis_sentinels: s1.example")->SharedLevel());

  std::string empty = (dir_ / "empty").string(), shortKey = (dir_ / "short").string();
  std::ofstream(empty) << "\nsecond\n";
  std::ofstream(shortKey) << "tooshort";
  struct Case {
    std::string yaml, msg;
  } cases[] = {
      {"redis_url: redis://u:hunter2@h:99999", "invalid redis_url: bad port"},
      {"redis_url: http://h", "invalid redis_url: the scheme must be redis://, rediss:// or unix://"},
      {"redis_url: redis://:hunter2@/0", "invalid redis_url: names no host (only redis_sentinels may leave it out)"},
      {"redis_url: unix:///run/r.sock\nredis_sentinels: a:1", "invalid redis_url: a unix socket cannot be combined with redis_sentinels"},
      {"redis_sentinels: a:1,,b", "invalid redis_sentinels \"a:1,,b\": empty entry"},
      {"redis_master: ''", "invalid redis_master \"\": must be a non-empty name without spaces"},
      {"redis_master: my master", "invalid redis_master \"my master\": must be a non-empty name without spaces"},
      {"redis_timeout: 100", "invalid redis_timeout \"100\": missing unit in duration \"100\""},
      {"redis_timeout: 0s", "invalid redis_timeout \"0s\": must be greater than zero and at most 3s"},
      {"redis_timeout: 5s", "invalid redis_timeout \"5s\": must be greater than zero and at most 3s"},
      {"redis_prefix: ''", "invalid redis_prefix \"\": must be a non-empty text without spaces, braces or control characters"},
      {"redis_prefix: 'a{b}'", "invalid redis_prefix \"a{b}\": must be a non-empty text without spaces, braces or control characters"},
      {"redis_read_only: perhaps", "parsing config agent.yml: yaml: line 1: cannot decode \"perhaps\" as a boolean for redis_read_only"},
      {"redis_url: redis://h\nredis_password_file: /nonexistent/pw",
       "invalid redis_password_file \"/nonexistent/pw\": no such file or directory"},
      {"redis_url: redis://h\nredis_password_file: " + empty, "invalid redis_password_file \"" + empty + "\": the first line is empty"},
      {"redis_url: redis://:a@h\nredis_password_file: " + pw,
       "invalid redis_password_file \"" + pw + "\": redis_url holds a password too; give it in one place"},
      {"redis_url: redis://h\nredis_tls_ca_file: " + ca, "invalid redis_tls_ca_file \"" + ca + "\": needs a rediss:// redis_url"},
      {"redis_url: rediss://h\nredis_tls_ca_file: " + pw, "invalid redis_tls_ca_file \"" + pw + "\": holds no PEM certificate"},
      {"redis_url: redis://h\nredis_key_file: " + shortKey,
       "invalid redis_key_file \"" + shortKey + "\": holds 8 bytes; the fleet secret needs at least 32"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().Message(), c.msg) << c.yaml;
    EXPECT_EQ(r.error().Message().find("hunter2"), std::string::npos);
  }
}

// A CA file is read at load time: one that cannot be read, or holds no certificate, is an error
// then rather than a failed TLS handshake per lookup later.
TEST_F(LoadTest, CAFile) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  std::ofstream(dir_ / "ca.pem") << "# the service's CA\n" << pem;
  std::ofstream(dir_ / "key.pem") << "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";
  std::ofstream(dir_ / "locked.pem") << pem;
  std::filesystem::permissions(dir_ / "locked.pem", std::filesystem::perms::none);
  struct Case {
    std::string file, want;  // want empty: loads
  } cases[] = {
      {"ca.pem", ""},
      {"missing.pem", "no such file or directory"},
      {"", "is a directory"},
      {"key.pem", "no PEM certificate in it"},
      {"locked.pem", ::geteuid() == 0 ? "" : "permission denied"},  // root reads it all the same
  };
  for (const auto& c : cases) {
    std::string path = (dir_ / c.file).string();
    std::ofstream(dir_ / "agent.yml") << "api_ca_file: " << path << "\n";
    auto r = Load((dir_ / "agent.yml").string());
    if (c.want.empty()) {
      ASSERT_TRUE(r) << path << ": " << r.error().Message();
      EXPECT_EQ(r->APICAFile, path);
    } else {
      ASSERT_FALSE(r) << path;
      EXPECT_EQ(r.error().Message(), "invalid api_ca_file " + text::Quote(path) + ": " + c.want);
    }
  }
}

}  // namespace
}  // namespace korvo::config
