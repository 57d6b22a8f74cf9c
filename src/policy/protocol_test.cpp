// The request path on plain bytes: line reading, attributes, answers and reports.
#include "policy/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "policy/server.h"

namespace korvo::policy {
namespace {

using Status = LineReader::Status;

// Fixed bytes handed out at most chunk bytes per read. A stuttering source has nothing yet
// before every chunk and before the end, like a non-blocking socket whose peer writes in pieces;
// it returns kNothingYet then.
constexpr ssize_t kNothingYet = -1;
using Source = std::function<ssize_t(char* buf, size_t n)>;
Source bytes(std::string data, size_t chunk, bool stutter = false) {
  auto pos = std::make_shared<size_t>(0);
  auto wait = std::make_shared<bool>(false);
  return [data = std::move(data), chunk, pos, stutter, wait](char* buf, size_t n) -> ssize_t {
    if (stutter && (*wait = !*wait)) return kNothingYet;
    size_t take = std::min({n, chunk, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, take);
    *pos += take;
    return static_cast<ssize_t>(take);
  };
}

struct ReadAll {
  std::vector<std::string> lines;
  Status end;
  size_t waits = 0;
};
// Reads to the end, feeding the reader from src after each kWait the way the service feeds it
// from its asynchronous reads.
ReadAll readAll(LineReader& r, const Source& src) {
  ReadAll out;
  std::string_view line;
  for (;;) {
    out.end = r.Next(line);
    if (out.end == Status::kWait) {
      EXPECT_GT(r.SpaceBytes(), 0u);
      ssize_t n = src(r.Space(), r.SpaceBytes());
      if (n == kNothingYet) {
        ++out.waits;
        continue;
      }
      r.Filled(static_cast<size_t>(n));
      continue;
    }
    if (out.end != Status::kLine) return out;
    out.lines.emplace_back(line);
  }
}

TEST(LineReader, SplitsLines) {
  struct Case {
    std::string in;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a=1\nb=2\n\n", {"a=1", "b=2", ""}},
      {"a=1\r\n\r\n", {"a=1", ""}},                 // CRLF reads like LF
      {"a=1\r\r\n", {"a=1\r"}},                      // only one CR is dropped
      {"a\rb\n", {"a\rb"}},                          // a CR inside a line stays
      {"a=1\nlast", {"a=1", "last"}},                // a final line without LF counts
      {"a=1\nlast\r", {"a=1", "last"}},
      {"", {}},
      {"\n", {""}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      for (bool stutter : {false, true}) {
        LineReader r;
        ReadAll got = readAll(r, bytes(c.in, chunk, stutter));
        EXPECT_EQ(got.lines, c.lines) << testing::PrintToString(c.in) << " chunk " << chunk << " stutter " << stutter;
        EXPECT_EQ(got.end, Status::kEnd);
      }
    }
  }
}

TEST(LineReader, BoundsALineAt64KiBWithItsLineFeed) {
  const std::string longest(kMaxLineBytes - 1, 'x');
  struct Case {
    std::string in;
    size_t lines;
    Status end;
  };
  const Case cases[] = {
      {"a\n" + longest + "\nb\n", 3, Status::kEnd},        // 65,535 bytes and LF: accepted
      {longest + "\r\n", 0, Status::kTooLong},              // the CR counts: 65,537 bytes in all
      {longest + "x\n", 0, Status::kTooLong},               // one byte more
      {"a\n" + longest + "x", 1, Status::kTooLong},        // 65,536 bytes still waiting for their LF
      {"a\n" + longest, 2, Status::kEnd},                   // 65,535 bytes, then the end
      {std::string(1 << 20, 'y'), 0, Status::kTooLong},     // never buffers more than the bound
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{7000}, size_t{1} << 20}) {
      LineReader r;
      ReadAll got = readAll(r, bytes(c.in, chunk, /*stutter=*/chunk == 7000));
      EXPECT_EQ(got.lines.size(), c.lines) << c.in.size() << " bytes, chunk " << chunk;
      EXPECT_EQ(got.end, c.end) << c.in.size() << " bytes, chunk " << chunk;
      EXPECT_LE(r.Capacity(), kMaxLineBytes);
      std::string_view line;
      EXPECT_EQ(r.Next(line), c.end) << "the end state sticks";
    }
  }
}

TEST(LineReader, StartsSmall) {
  LineReader small;
  EXPECT_EQ(readAll(small, bytes("sender=a@b.example\n\n", 1 << 20)).end, Status::kEnd);
  EXPECT_LT(small.Capacity(), size_t{8192});
}

TEST(Protocol, ParseListenAddr) {
  struct Case {
    std::string listen, network, address;
  };
  const Case cases[] = {
      {"unix:///var/run/korvo/agent.sock", "unix", "/var/run/korvo/agent.sock"},
      {"/var/run/korvo/agent.sock", "unix", "/var/run/korvo/agent.sock"},
      {"run/agent.sock", "unix", "run/agent.sock"},
      {"tcp://127.0.0.1:10040", "tcp", "127.0.0.1:10040"},
      {"127.0.0.1:10040", "tcp", "127.0.0.1:10040"},
      {":10040", "tcp", ":10040"},
      {"UNIX:///x.sock", "unix", "UNIX:///x.sock"},  // prefixes are case-sensitive
      {"TCP://127.0.0.1:1", "unix", "TCP://127.0.0.1:1"},
      {"unix://", "unix", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseListenAddr(c.listen), std::pair(c.network, c.address)) << c.listen;
}

TEST(Protocol, ParseAttrKeepsTheFourAttributesVerbatim) {
  request r;
  for (std::string_view line : {
           "sender=first@x.example", "sender=a=b@c.example",  // later value wins; "=" belongs to it
           "client_address= 192.0.2.1 ", "client_name=mx.example", "helo_name=",
           "SENDER=caps@x.example", "sender", "recipient=r@x.example", "=nameless",
       })
    parseAttr(line, r);
  EXPECT_EQ(r.sender, "a=b@c.example");
  EXPECT_EQ(r.clientAddress, " 192.0.2.1 ");
  EXPECT_EQ(r.clientName, "mx.example");
  EXPECT_EQ(r.heloName, "");
}

TEST(Protocol, ExtractDomain) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"alice@Shop.Example", "Shop.Example"},
      {"a@b@c.example", "c.example"},  // split at the last @
      {"<bob@x.example.>", "x.example.>"},
      {"postmaster", "postmaster"},    // a bare local part is taken whole
      {"", ""},                        // the null sender
      {"trailing@", ""},
  };
  for (auto [sender, domain] : cases) EXPECT_EQ(extractDomain(sender), domain) << sender;
}

TEST(Protocol, AnswerFor) {
  auto malicious = [](std::string reason) {
    checker::Decision d;
    d.verdict.Malicious = true;
    d.verdict.Reason = std::move(reason);
    return d;
  };
  checker::Decision benignWithReason;
  benignWithReason.verdict.Reason = "not malicious";
  struct Case {
    checker::Decision d;
    std::string rejectMessage, answer;
  };
  const Case cases[] = {
      {{}, "550 x", "action=DUNNO\n\n"},
      {benignWithReason, "550 x", "action=DUNNO\n\n"},
      {malicious("listed as phishing"), "550 x", "action=REJECT 550 listed as phishing\n\n"},
      {malicious(""), "550 5.7.1 Message rejected", "action=REJECT 550 5.7.1 Message rejected\n\n"},
      {malicious(""), "", "action=REJECT \n\n"},
      {malicious(""), "  spaced  ", "action=REJECT   spaced  \n\n"},  // exactly as configured
      // A line break in the text must not end the answer or start another one.
      {malicious("bad\n\naction=OK"), "", "action=REJECT 550 bad  action=OK\n\n"},
      {malicious(""), "550 a\r\nb", "action=REJECT 550 a  b\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(answerFor(c.d, c.rejectMessage), c.answer) << c.answer;
}

TEST(Protocol, EvidenceFor) {
  request r{.sender = "a@Bad.Example", .clientAddress = "192.0.2.1", .clientName = "x", .heloName = ""};
  EXPECT_EQ(evidenceFor(r), "Postfix policy check. Sender=a@Bad.Example, Client=192.0.2.1, HELO=");
  EXPECT_EQ(evidenceFor(request{}), "Postfix policy check. Sender=, Client=, HELO=");
}

TEST(Protocol, NextRequestCollectsAttributesUpToTheEmptyLine) {
  // Stuttering reads: a request split by a wait keeps what was read before it.
  Source src = bytes("sender=a@x.example\nclient_address=192.0.2.1\n\n"
                     "helo_name=h\n\n"
                     "\n"
                     "sender=dropped@x.example\n",
                     5, /*stutter=*/true);
  LineReader r;
  std::vector<request> got;
  request req;
  Status st;
  size_t waits = 0;
  while ((st = nextRequest(r, req)) == Status::kLine || st == Status::kWait) {
    if (st == Status::kWait) {
      ssize_t n = src(r.Space(), r.SpaceBytes());
      if (n == kNothingYet) ++waits;
      else r.Filled(static_cast<size_t>(n));
      continue;
    }
    got.push_back(std::exchange(req, request{}));
  }
  EXPECT_EQ(st, Status::kEnd);
  EXPECT_GT(waits, 0u);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].sender, "a@x.example");
  EXPECT_EQ(got[0].clientAddress, "192.0.2.1");
  EXPECT_EQ(got[1].sender, "");
  EXPECT_EQ(got[1].heloName, "h");
  EXPECT_EQ(got[2].heloName, "");
  EXPECT_EQ(req.sender, "dropped@x.example") << "unfinished at the end: never handed out as whole";
}

}  // namespace
}  // namespace korvo::policy
