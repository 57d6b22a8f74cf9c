// The stream socket whose short reads leave the next read waiting for the socket's next edge:
// nothing sent is missed, whether it came before the read was asked or after, and a read or wait
// ends with a cancel, at the end of the stream and with the loop.
#include "net/stream_fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/redirect_error.hpp>

namespace korvo::net {
namespace {

using boost::system::error_code;
using namespace std::chrono_literals;

struct Pair {
  Pair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  }
  ~Pair() {
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void Send(std::string_view s) const { ASSERT_EQ(::send(fds[1], s.data(), s.size(), 0), static_cast<ssize_t>(s.size())); }
  void ClosePeer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};  // [0] is the stream's, [1] its peer's
};

struct Read {
  error_code ec;
  std::string data;
};

awaitable<Read> readSome(StreamFd& s, size_t size) {
  Read r;
  r.data.resize(size);
  size_t n = co_await s.AsyncReadSome(r.data.data(), size, asio::redirect_error(use_awaitable, r.ec));
  r.data.resize(n);
  co_return r;
}

awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

// Runs body on a one-thread context for at most 5 s; false when it did not finish (a read that
// never came back).
template <class Body>
bool runOnLoop(Body body) {
  asio::io_context io(1);
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await body(io.get_executor());
        done = true;
      },
      asio::detached);
  io.run_for(5s);
  return done;
}

TEST(StreamFd, ReadsWhatWasSentBeforeOrAfterTheReadWasAsked) {
  Pair p;
  std::vector<Read> got;
  ASSERT_TRUE(runOnLoop([&](asio::any_io_executor ex) -> awaitable<void> {
    StreamFd s(ex, p.fds[0]);
    p.Send("abc");
    got.push_back(co_await readSome(s, 64));  // there already; short, so the socket is empty
    // Sent while the read waits for the socket's next edge.
    asio::steady_timer later(ex, 20ms);
    later.async_wait([&](error_code) { p.Send("de"); });
    got.push_back(co_await readSome(s, 64));
    // Sent after a short read while no read was asked and the loop ran other work (and so saw
    // the socket's edge): the next read must not wait for another edge.
    p.Send("fg");
    co_await sleepFor(20ms);
    got.push_back(co_await readSome(s, 64));
    // A read that fills its buffer leaves the rest to the next, at once.
    p.Send("hij");
    got.push_back(co_await readSome(s, 2));
    got.push_back(co_await readSome(s, 2));
    p.ClosePeer();
    got.push_back(co_await readSome(s, 64));
  }));
  ASSERT_EQ(got.size(), 6u);
  const char* want[] = {"abc", "de", "fg", "hi", "j", ""};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].data, want[i]) << i;
    EXPECT_EQ(got[i].ec, i + 1 == got.size() ? error_code(asio::error::eof) : error_code()) << i;
  }
}

TEST(StreamFd, CancelEndsAWaitingReadAndAWaitForRoom) {
  Pair p;
  std::optional<Read> read;
  error_code waited, cancelledWait;
  ASSERT_TRUE(runOnLoop([&](asio::any_io_executor ex) -> awaitable<void> {
    StreamFd s(ex, p.fds[0]);
    asio::steady_timer later(ex, 20ms);
    later.async_wait([&](error_code) { s.Cancel(); });
    read = co_await readSome(s, 64);

    // Fill the socket until it takes no more; the wait ends once the peer has read some.
    std::string chunk(4096, 'x');
    while (::send(p.fds[0], chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    later.expires_after(20ms);
    later.async_wait([&](error_code) {
      char sink[65536];
      while (::recv(p.fds[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    });
    co_await s.AsyncWaitWritable(asio::redirect_error(use_awaitable, waited));

    while (::send(p.fds[0], chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    later.expires_after(20ms);
    later.async_wait([&](error_code) { s.Cancel(); });
    co_await s.AsyncWaitWritable(asio::redirect_error(use_awaitable, cancelledWait));
  }));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ec, asio::error::operation_aborted);
  EXPECT_EQ(waited, error_code());
  EXPECT_EQ(cancelledWait, asio::error::operation_aborted);
}

// A coroutine that owns the stream and waits to read when the loop goes: the read is dropped with
// the coroutine, and the stream closes its socket (ASan: nothing used after it is freed).
TEST(StreamFd, AReadLeftWaitingWhenTheLoopEndsIsDroppedAndTheSocketClosed) {
  Pair p;
  bool returned = false;
  {
    asio::io_context io(1);
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          StreamFd s(co_await asio::this_coro::executor, p.fds[0]);
          co_await readSome(s, 64);
          returned = true;
        },
        asio::detached);
    io.run_for(20ms);
  }
  EXPECT_FALSE(returned);
  EXPECT_EQ(::fcntl(p.fds[0], F_GETFD), -1);
  char c;
  EXPECT_EQ(::recv(p.fds[1], &c, 1, 0), 0);  // the peer sees the end
}

}  // namespace
}  // namespace korvo::net
