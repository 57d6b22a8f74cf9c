// The client against real redis-server and redis-sentinel processes of the test's own, on
// loopback: pipelining, the in-flight cap, time-outs, the breaker, lost and refused connections,
// TLS and Sentinel's fail-over. Timings are shortened through the options; every wait is bounded.
#include "redis/client.h"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <openssl/sha.h>

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "metrics/redis.h"
#include "net/stack.h"
#include "redis/errors.h"
#include "testing/log_capture.h"
#include "testing/redis_server.h"

namespace korvo::redis {
namespace {

using namespace std::chrono_literals;
using korvo::testing::RedisSentinel;
using korvo::testing::RedisServer;
using Args = std::vector<std::string>;

class ClientTest : public ::testing::Test {
 protected:
  Options local(int port) {
    Options o;
    o.endpoint.address = {"127.0.0.1", static_cast<uint16_t>(port)};
    o.metrics = &metrics_;
    o.backoffMin = 50ms;
    o.backoffMax = 400ms;
    o.breaker.OpenFor = 300ms;
    return o;
  }
  std::unique_ptr<Client> start(Options o) {
    return std::make_unique<Client>(stack_.loop.Executors(), stack_.resolver, std::move(o));
  }
  // One call from the first context.
  StatusOr<Reply> call(Client& c, Args argv, std::chrono::milliseconds timeout = 1s) {
    return stack_.Run(c.Call(std::move(argv), Deadline::After(timeout)));
  }
  // n calls started at once, without waiting for each other, on context ctx; their outcomes in
  // the order they were started.
  std::vector<StatusOr<Reply>> burst(Client& c, size_t ctx, size_t n, std::function<Args(size_t)> argv,
                                     std::chrono::milliseconds timeout = 2s) {
    auto ex = stack_.loop.Executors()[ctx];
    return net::RunSync(ex, [](Client& c, size_t n, std::function<Args(size_t)> argv, Deadline d)
                                -> net::awaitable<std::vector<StatusOr<Reply>>> {
      auto ex = co_await net::asio::this_coro::executor;
      std::vector<StatusOr<Reply>> out(n, Fail("not done"));
      auto left = std::make_shared<size_t>(n);
      net::asio::steady_timer all(ex, net::asio::steady_timer::time_point::max());
      for (size_t i = 0; i < n; ++i) {
        net::asio::co_spawn(ex, c.Call(argv(i), d), [&, i, left](std::exception_ptr, StatusOr<Reply> r) {
          out[i] = std::move(r);
          if (--*left == 0) all.cancel();
        });
      }
      boost::system::error_code ec;
      if (*left > 0) co_await all.async_wait(net::asio::redirect_error(net::use_awaitable, ec));
      co_return out;
    }(c, n, std::move(argv), Deadline::After(timeout)));
  }
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  double errors(const char* kind) { return metrics_.redisErrorsTotal.WithLabelValues({kind}).Value(); }
  static std::vector<std::string> fleetLines(const korvo::testing::LogCapture& log) {
    std::vector<std::string> out;
    for (auto& m : log.Messages())
      if (m.starts_with("fleet: ")) out.push_back(m);
    return out;
  }

  metrics::RedisMetrics metrics_;
  net::Stack stack_{{.threads = 2}};
};

TEST_F(ClientTest, PipelinedRepliesComeBackInOrderOnEveryContext) {
  RedisServer redis;
  korvo::testing::LogCapture log;
  auto c = start(local(redis.Port()));
  ASSERT_TRUE(eventually([&] { return c->Connected() == 2; }));
  for (size_t ctx = 0; ctx < 2; ++ctx) {
    std::string list = "list" + std::to_string(ctx);
    // Each RPUSH answers the list's length, so the i-th reply must say i + 1.
    auto got = burst(*c, ctx, 1000, [&](size_t i) { return Args{"RPUSH", list, std::to_string(i)}; });
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(got[i]) << i << ": " << got[i].error().Message();
      ASSERT_EQ(got[i]->integer, static_cast<int64_t>(i + 1)) << i;
    }
    EXPECT_EQ(redis.Command({"LINDEX", list, "999"}), "999");
  }
  // Binary-safe both ways, and error replies are replies.
  std::string bin("a\0\r\nb", 5);
  ASSERT_TRUE(call(*c, {"SET", "bin", bin}));
  EXPECT_EQ(call(*c, {"GET", "bin"})->str, bin);
  auto err = call(*c, {"NOSUCHCOMMAND"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->IsError());
  // A call from a thread of its own (off the loop) is served by the first context.
  net::asio::io_context own;
  StatusOr<Reply> off = Fail("not run");
  net::asio::co_spawn(own, c->Call({"ECHO", "off"}, Deadline::After(1s)), [&](std::exception_ptr, StatusOr<Reply> r) { off = std::move(r); });
  own.run();
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ(off->str, "off");
  EXPECT_EQ(fleetLines(log), std::vector<std::string>{"fleet: connected to redis at 127.0.0.1:" + std::to_string(redis.Port())});
  EXPECT_EQ(metrics_.redisUp.Value(), 1);
  EXPECT_GE(metrics_.redisOperationDuration.Read().count, 2004u);  // every call sent is timed
  EXPECT_EQ(errors("server"), 1);
}

TEST_F(ClientTest, InFlightCapWhileTheServerIsStopped) {
  RedisServer redis;
  Options o = local(redis.Port());
  o.breaker.Threshold = 1 << 30;
  auto c = start(o);
  ASSERT_TRUE(eventually([&] { return c->Connected() == 2; }));
  redis.Pause();
  // 1,024 wait on the first context's connection; the next is refused at once.
  auto got = burst(*c, 0, 1025, [](size_t) { return Args{"PING"}; }, 200ms);
  EXPECT_TRUE(got[1024].error().Is(ErrBusy()));
  size_t busy = std::count_if(got.begin(), got.end(), [](auto& r) { return !r && r.error().Is(ErrBusy()); });
  size_t timedOut = std::count_if(got.begin(), got.end(), [](auto& r) { return !r && r.error().Is(ErrTimeout()); });
  size_t lost = std::count_if(got.begin(), got.end(), [](auto& r) { return !r && r.error().Is(ErrConnectionLost()); });
  EXPECT_EQ(busy, 1u);
  EXPECT_EQ(errors("busy"), 1);
  // The first three time-outs closed the connection, which failed the rest at once.
  EXPECT_GE(timedOut, 3u);
  EXPECT_EQ(timedOut + lost, 1024u);
  EXPECT_TRUE(call(*c, {"PING"}).error().Is(ErrUnavailable()));
  redis.Resume();
  ASSERT_TRUE(eventually([&] { return c->Connected() == 2; }));
}

TEST_F(ClientTest, BreakerOpensOnFailuresAndClosesOnceRedisAnswers) {
  RedisServer redis;
  korvo::testing::LogCapture log;
  auto c = start(local(redis.Port()));
  ASSERT_TRUE(eventually([&] { return c->Connected() == 2; }));
  redis.Pause();
  // Three time-outs (which close the connection), then two calls without a connection: five
  // failures in a row, and the sixth call is not even tried.
  for (int i = 0; i < 5; ++i) {
    auto r = call(*c, {"PING"}, 50ms);
    EXPECT_TRUE(r.error().Is(i < 3 ? ErrTimeout() : ErrUnavailable())) << i << ": " << r.error().Message();
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(call(*c, {"PING"}).error().Is(ErrBreakerOpen()));
  EXPECT_TRUE(burst(*c, 1, 1, [](size_t) { return Args{"PING"}; })[0].error().Is(ErrBreakerOpen()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_EQ(errors("breaker"), 2);

  redis.Resume();
  // After the breaker's pause a probe goes through, once the connection is back.
  ASSERT_TRUE(eventually([&] { return bool(call(*c, {"PING"})); }));
  auto lines = fleetLines(log);
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "fleet: 5 redis calls in a row failed; the shared level is skipped for up to 0.3s at a time "
                      "until a call succeeds (breaker open)");
  EXPECT_EQ(lines[2], "fleet: redis calls succeed again; the shared level is back (breaker closed)");
}

// A server that refuses to serve (out of memory, busy with a script, loading) fails the calls as
// one that does not answer does; a wrong command does not.
TEST_F(ClientTest, BreakerOpensWhileTheServerRefusesToServe) {
  RedisServer redis;
  auto c = start(local(redis.Port()));
  ASSERT_TRUE(eventually([&] { return c->Connected() == 2; }));
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(call(*c, {"NOSUCHCOMMAND"})->IsError());
  ASSERT_EQ(redis.Command({"CONFIG", "SET", "maxmemory", "1"}), "OK");
  for (int i = 0; i < 5; ++i) {
    auto r = call(*c, {"SET", "k", "v"});
    ASSERT_TRUE(r && r->IsError()) << i;
    EXPECT_TRUE(r->str.starts_with("OOM ")) << r->str;
  }
  auto refused = call(*c, {"GET", "k"});
  ASSERT_FALSE(refused) << "the breaker did not open";
  EXPECT_TRUE(refused.error().Is(ErrBreakerOpen()));
  ASSERT_EQ(redis.Command({"CONFIG", "SET", "maxmemory", "0"}), "OK");
  EXPECT_TRUE(eventually([&] { return bool(call(*c, {"SET", "k", "v"})); }));
  EXPECT_EQ(errors("server"), 11);
}

TEST_F(ClientTest, LateReplyIsDroppedAndThreeTimeoutsInARowClose) {
  RedisServer redis({.args = {"--enable-debug-command", "yes"}});
  Options o = local(redis.Port());
  o.breaker.Threshold = 100;
  auto c = start(o);
  ASSERT_TRUE(eventually([&] { return c->Connected() == 2; }));
  EXPECT_TRUE(call(*c, {"DEBUG", "SLEEP", "0.3"}, 50ms).error().Is(ErrTimeout()));
  // The next request waits behind the sleeping one; it gets its own reply, not the late "OK".
  auto echo = call(*c, {"ECHO", "mine"});
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(echo->str, "mine");
  EXPECT_EQ(c->Connected(), 2u);

  // Three in a row close the connection; it is made again in the background.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(call(*c, {"DEBUG", "SLEEP", "0.2"}, 20ms).error().Is(ErrTimeout()));
  EXPECT_TRUE(call(*c, {"PING"}).error().Is(ErrUnavailable()));
  ASSERT_TRUE(eventually([&] { return c->Connected() == 2; }));
  EXPECT_EQ(call(*c, {"PING"})->str, "PONG");
  EXPECT_EQ(errors("timeout"), 4);
}

TEST_F(ClientTest, KilledServerIsReconnectedWithBackoff) {
  auto redis = std::make_unique<RedisServer>();
  korvo::testing::LogCapture log;
  auto c = start(local(redis->Port()));
  ASSERT_TRUE(eventually([&] { return c->Connected() == 2; }));
  redis->Kill();
  ASSERT_TRUE(eventually([&] { return c->Connected() == 0; }));
  EXPECT_EQ(metrics_.redisUp.Value(), 0);
  // No connection: a fast error, never a wait.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(call(*c, {"PING"}).error().Is(ErrUnavailable()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
  std::this_thread::sleep_for(1s);  // several failed attempts, none of them logged
  redis->Start();
  ASSERT_TRUE(eventually([&] { return c->Connected() == 2; }, 3s));
  ASSERT_TRUE(eventually([&] { return bool(call(*c, {"PING"})); }));
  std::string where = "127.0.0.1:" + std::to_string(redis->Port());
  EXPECT_EQ(fleetLines(log), (std::vector<std::string>{
                                 "fleet: connected to redis at " + where,
                                 "fleet: lost the connection to redis at " + where +
                                     ": closed by the server; serving without the shared level until it is back",
                                 "fleet: connected to redis at " + where,
                             }));
}

TEST_F(ClientTest, RefusedConnectionsLogOneLineWithoutTheSecret) {
  RedisServer redis({.args = {"--requirepass", "right-secret"}, .password = "right-secret"});
  RedisServer replica({.replicaOf = redis.Port(), .password = "right-secret"});
  RedisServer tls({.tls = true});
  korvo::testing::TempDir dir;
  auto otherCA = korvo::testing::MakeTestCert(dir.path(), "other").caFile;

  struct Case {
    std::string name;
    Options opts;
    std::string line;
  };
  Options wrongPassword = local(redis.Port());
  wrongPassword.endpoint.password = "wrong-secret";
  Options isReplica = local(replica.Port());
  Options wrongCA = local(tls.Port());
  wrongCA.endpoint.scheme = Endpoint::Scheme::kRediss;
  wrongCA.caFile = otherCA;
  Options noSentinel = local(redis.Port());
  noSentinel.sentinels = {{"127.0.0.1", static_cast<uint16_t>(korvo::testing::FreePort())}};
  noSentinel.endpoint.password = "right-secret";
  std::string at = "fleet: cannot use redis: redis at 127.0.0.1:";
  std::string tail = "; serving without the shared level and retrying";
  Case cases[] = {
      {"wrong password", wrongPassword,
       at + std::to_string(redis.Port()) + ": AUTH: WRONGPASS invalid username-password pair or user is disabled." + tail},
      {"replica", isReplica, at + std::to_string(replica.Port()) + ": the server is not the primary (its role is slave)" + tail},
      {"wrong CA", wrongCA,
       "fleet: cannot use redis: tls handshake with 127.0.0.1:" + std::to_string(tls.Port()) +
           ": self-signed certificate in certificate chain" + tail},
      {"sentinels unreachable", noSentinel,
       "fleet: cannot use redis: no sentinel named the primary of korvo (sentinel " + noSentinel.sentinels[0].Text() +
           ": connect " + noSentinel.sentinels[0].Text() + ": Connection refused)" + tail},
  };
  for (auto& k : cases) {
    korvo::testing::LogCapture log;
    auto c = start(k.opts);
    std::this_thread::sleep_for(600ms);  // several attempts on each context
    EXPECT_EQ(c->Connected(), 0u) << k.name;
    EXPECT_TRUE(call(*c, {"PING"}).error().Is(ErrUnavailable())) << k.name;
    auto lines = fleetLines(log);
    EXPECT_EQ(lines, std::vector<std::string>{k.line}) << k.name;
    for (const auto& l : log.Messages()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  }

  // The right CA, and the right password with a user, a database and a script to load, over
  // a Unix socket.
  Options good = local(tls.Port());
  good.endpoint.scheme = Endpoint::Scheme::kRediss;
  good.caFile = tls.Cert().caFile;
  auto c = start(good);
  ASSERT_TRUE(eventually([&] { return c->Connected() == 2; }));
  EXPECT_EQ(call(*c, {"PING"})->str, "PONG");
}

TEST_F(ClientTest, UserDatabaseAndScriptsOverAUnixSocket) {
  korvo::testing::TempDir dir;
  std::string sock = dir.file("redis.sock");
  RedisServer redis({.args = {"--unixsocket", sock, "--unixsocketperm", "700"}});
  redis.Command({"ACL", "SETUSER", "agent", "on", ">agent-pw", "~*", "+@all"});
  Options o = local(0);
  o.endpoint = Endpoint{.scheme = Endpoint::Scheme::kUnix, .path = sock, .user = "agent", .password = "agent-pw", .db = 2};
  const std::string script = "return 'loaded'";
  o.scripts = {script};
  korvo::testing::LogCapture log;
  auto c = start(o);
  ASSERT_TRUE(eventually([&] { return c->Connected() == 2; }));
  // A server that forgot its scripts (a restart) is given them again on the next connection.
  redis.Command({"SCRIPT", "FLUSH"});
  redis.Command({"CLIENT", "KILL", "USER", "agent"});
  ASSERT_TRUE(eventually([&] { return fleetLines(log).size() == 3 && c->Connected() == 2; }));
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  std::string sha = text::HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  auto r = call(*c, {"EVALSHA", sha, "0"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->str, "loaded");
  ASSERT_TRUE(call(*c, {"SET", "k", "v"}));
  EXPECT_EQ(call(*c, {"ACL", "WHOAMI"})->str, "agent");
  EXPECT_EQ(redis.Command({"DBSIZE"}), "0");  // not in database 0
  EXPECT_EQ(call(*c, {"DBSIZE"})->integer, 1);
}

TEST_F(ClientTest, SentinelFailOverIsFollowed) {
  RedisServer primary;
  RedisServer replica({.replicaOf = primary.Port()});
  ASSERT_TRUE(eventually([&] { return replica.Command({"INFO", "replication"}).find("master_link_status:up") != std::string::npos; }));
  RedisSentinel s1(primary.Port()), s2(primary.Port());
  ASSERT_TRUE(eventually([&] { return s1.Command({"SENTINEL", "REPLICAS", "korvo"}).find(std::to_string(replica.Port())) != std::string::npos; }, 15s));
  korvo::testing::LogCapture log;
  Options o = local(0);
  // The first sentinel is not there: the next one is asked.
  o.sentinels = {{"127.0.0.1", static_cast<uint16_t>(korvo::testing::FreePort())},
                 {"127.0.0.1", static_cast<uint16_t>(s1.Port())},
                 {"127.0.0.1", static_cast<uint16_t>(s2.Port())}};
  auto c = start(o);
  ASSERT_TRUE(eventually([&] { return c->Connected() == 2; }));
  // The port of the server each context's connection is on (reads only, which a replica
  // answers too: only the sentinels' message moves them).
  auto ports = [&] {
    std::string out;
    for (size_t ctx = 0; ctx < 2; ++ctx) {
      auto r = burst(*c, ctx, 1, [](size_t) { return Args{"CONFIG", "GET", "port"}; })[0];
      out += (r && r->elements.size() == 2 ? r->elements[1].str : std::string("none")) + " ";
    }
    return out;
  };
  std::string before = std::to_string(primary.Port()) + " " + std::to_string(primary.Port()) + " ";
  std::string after = std::to_string(replica.Port()) + " " + std::to_string(replica.Port()) + " ";
  EXPECT_EQ(ports(), before);
  // (Refused until the sentinel has heard from the replica itself.)
  ASSERT_TRUE(eventually([&] { return s1.Command({"SENTINEL", "FAILOVER", "korvo"}) == "OK"; }, 15s));
  ASSERT_TRUE(eventually([&] { return ports() == after; }, 15s)) << ports();
  auto w = call(*c, {"SET", "a", "1"});
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->IsError()) << w->str;
  auto lines = fleetLines(log);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "fleet: sentinel moved the primary of korvo to 127.0.0.1:" + std::to_string(replica.Port())),
            lines.end())
      << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace korvo::redis
