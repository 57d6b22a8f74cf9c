// The codec and the FIFO on bytes alone: replies of every kind however the bytes are split, the
// limits that keep a hostile server from growing memory, and the matching of replies to requests.
#include <gtest/gtest.h>

#include "redis/codec.h"
#include "redis/pipeline.h"

namespace korvo::redis {
namespace {

using K = Reply::Kind;

TEST(Codec, EncodesArgumentsBinarySafe) {
  std::string out;
  AppendCommand(out, {"SET", std::string("k\0y", 3), ""});
  EXPECT_EQ(out, std::string("*3\r\n$3\r\nSET\r\n$3\r\nk\0y\r\n$0\r\n\r\n", 28));
}

// Every reply of the stream, fed in pieces of `chunk` bytes.
std::vector<Reply> readAll(std::string_view bytes, size_t chunk) {
  ReplyReader r;
  std::vector<Reply> out;
  for (size_t pos = 0; pos < bytes.size(); pos += chunk) {
    EXPECT_TRUE(r.Feed(bytes.substr(pos, chunk)));
    for (;;) {
      auto next = r.Next();
      EXPECT_TRUE(next) << next.error().Message();
      if (!next || !*next) break;
      out.push_back(std::move(**next));
    }
  }
  return out;
}

TEST(Codec, RepliesOfEveryKindWhateverTheSplit) {
  const std::string stream =
      "+OK\r\n-ERR wrong\r\n:-42\r\n$5\r\nhe\r\no\r\n$-1\r\n*-1\r\n*0\r\n"
      "*3\r\n$1\r\na\r\n*2\r\n:1\r\n*1\r\n$0\r\n\r\n$-1\r\n";
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
    std::vector<Reply> got = readAll(stream, chunk);
    ASSERT_EQ(got.size(), 8u) << chunk;
    EXPECT_EQ(got[0].kind, K::kStatus);
    EXPECT_EQ(got[0].str, "OK");
    EXPECT_TRUE(got[1].IsError());
    EXPECT_EQ(got[1].str, "ERR wrong");
    EXPECT_EQ(got[2].integer, -42);
    EXPECT_EQ(got[3].str, "he\r\no");
    EXPECT_EQ(got[4].kind, K::kNil);
    EXPECT_EQ(got[5].kind, K::kNil);
    EXPECT_EQ(got[6].kind, K::kArray);
    EXPECT_TRUE(got[6].elements.empty());
    const Reply& nested = got[7];
    ASSERT_EQ(nested.elements.size(), 3u);
    EXPECT_EQ(nested.elements[0].str, "a");
    ASSERT_EQ(nested.elements[1].elements.size(), 2u);
    EXPECT_EQ(nested.elements[1].elements[0].integer, 1);
    EXPECT_EQ(nested.elements[1].elements[1].elements[0].kind, K::kString);
    EXPECT_EQ(nested.elements[2].kind, K::kNil);
  }
}

TEST(Codec, BadAndOversizedRepliesFailForGood) {
  struct Case {
    std::string name, bytes, msg;
  } cases[] = {
      {"unknown type", "?what\r\n", "redis protocol error: Protocol error, got \"?\" as reply type byte"},
      {"huge array", "*100000000\r\n", "redis reply with more than 65536 values"},
      {"many small arrays", std::string("*40000\r\n") + [] {
         std::string s;
         for (int i = 0; i < 40000; ++i) s += "*1\r\n:1\r\n";
         return s;
       }(), "redis reply with more than 65536 values"},
      {"too deep", "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n",
       "redis protocol error: No support for nested multi bulk replies with depth > 7"},
  };
  for (const auto& c : cases) {
    ReplyReader r;
    ASSERT_TRUE(r.Feed(c.bytes)) << c.name;
    auto next = r.Next();
    ASSERT_FALSE(next) << c.name;
    EXPECT_EQ(next.error().Message(), c.msg) << c.name;
    // The reader stays failed: nothing after a bad byte can be trusted.
    EXPECT_FALSE(r.Feed("+OK\r\n")) << c.name;
    EXPECT_FALSE(r.Next()) << c.name;
  }

  // A bulk string announcing more than a reply may hold is refused once that much has come.
  ReplyReader r;
  ASSERT_TRUE(r.Feed("$999999999\r\n"));
  std::string mib(1 << 20, 'x');
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(r.Feed(mib));
    ASSERT_TRUE(r.Next());
  }
  EXPECT_EQ(r.Feed(mib).error().Message(), "redis reply larger than 4 MiB");

  // The limit is per reply: many replies of a megabyte each pass.
  ReplyReader many;
  std::string one = "$1048576\r\n" + mib + "\r\n";
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(many.Feed(one)) << i;
    auto next = many.Next();
    ASSERT_TRUE(next && *next) << i;
    EXPECT_EQ((*next)->str.size(), mib.size());
  }
}

TEST(Pipeline, RepliesCompleteRequestsInOrderAndLateOnesAreDropped) {
  net::asio::io_context io;
  Pipeline p;
  std::vector<std::shared_ptr<Pending>> req;
  for (int i = 0; i < 4; ++i) {
    req.push_back(std::make_shared<Pending>(io.get_executor()));
    p.Push(req.back());
  }
  req[1]->abandoned = true;  // its deadline passed

  auto fed = p.Feed(":0\r\n:1\r\n:");
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->answered, 1u);
  EXPECT_EQ(fed->dropped, 1u);
  fed = p.Feed("2\r\n");
  ASSERT_TRUE(fed);
  EXPECT_EQ(req[0]->outcome->value().integer, 0);
  EXPECT_FALSE(req[1]->outcome);  // the late reply went nowhere
  EXPECT_EQ(req[2]->outcome->value().integer, 2);
  EXPECT_EQ(p.InFlight(), 1u);

  p.FailAll(Error("gone"));
  EXPECT_EQ(req[3]->outcome->error().Message(), "gone");
  EXPECT_EQ(p.InFlight(), 0u);

  // With nobody waiting, a reply is a protocol fault, or a subscription's message.
  EXPECT_EQ(p.Feed("+surprise\r\n").error().Message(), "redis sent a reply nobody asked for");
  // And for good: what comes next is not handed to a request made after the fault.
  auto after = std::make_shared<Pending>(io.get_executor());
  p.Push(after);
  EXPECT_FALSE(p.Feed(":1\r\n"));
  EXPECT_FALSE(after->outcome);
  Pipeline sub;
  std::vector<std::string> pushed;
  ASSERT_TRUE(sub.Feed("*3\r\n$7\r\nmessage\r\n$1\r\nc\r\n$2\r\nhi\r\n",
                       [&](Reply r) { pushed.push_back(r.elements[2].str); }));
  EXPECT_EQ(pushed, std::vector<std::string>{"hi"});
}

}  // namespace
}  // namespace korvo::redis
