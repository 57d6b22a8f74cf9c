// A connected stream socket whose reads tell the loop when they emptied it.
//
// The loop's own descriptor reads try the socket at once every time. On a connection that asks,
// waits for its answer and asks again (a policy client), the read right after an answer comes
// too early: the peer has not sent its next request yet, so every other read is a system call
// that hears "nothing yet". Waiting for readability first does not help, since such a wait
// re-arms the descriptor with a system call of its own. A read here instead reports a short read
// (less than it asked for) as having emptied the socket, as a stream's short read does: the loop
// then leaves the next read queued until the socket's next readiness edge instead of trying it
// at once. An edge that comes while no read is queued makes the next read try at once again, so
// data that arrived in between is never missed.
//
// This speaks to the loop's reactor directly, which the library only exposes beneath its public
// interface, so it is built for the library version the agent is packaged with (Debian 12's);
// with any other version it is the library's own descriptor and every read tries at once.
//
// Handlers run on the loop thread of the executor given at construction, called directly as the
// library calls handlers bound to that context: use it with coroutines of that context only.
// One read and one wait for writability may be outstanding at a time.
#pragma once

#include <boost/version.hpp>

#include <cstddef>

#include "net/asio.h"

#if BOOST_VERSION / 100 == 1074
#define KORVO_STREAM_FD_OWN_REACTOR_OPS 1
#include <sys/socket.h>

#include <cerrno>
#include <new>
#include <type_traits>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace korvo::net {

#if defined(KORVO_STREAM_FD_OWN_REACTOR_OPS)

class StreamFd {
 public:
  // Takes fd, which must be a connected stream socket, and closes it at the end.
  StreamFd(const asio::any_io_executor& ex, int fd);
  ~StreamFd();
  StreamFd(const StreamFd&) = delete;
  StreamFd& operator=(const StreamFd&) = delete;

  int NativeHandle() const { return fd_; }

  // Ends the outstanding read and wait with operation_aborted.
  void Cancel();

  // Reads what the socket holds, up to size bytes: void(error_code, size_t). The end of the
  // stream is eof with 0 bytes.
  template <class Token>
  auto AsyncReadSome(void* data, size_t size, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this, data, size](auto handler) {
          using op = readOp<std::decay_t<decltype(handler)>>;
          static_assert(sizeof(op) <= kOpBytes && alignof(op) <= alignof(std::max_align_t));
          start(asio::detail::reactor::read_op, new (readStorage_) op(std::move(handler), fd_, data, size), true);
        },
        token);
  }

  // Completes once the socket takes more: void(error_code).
  template <class Token>
  auto AsyncWaitWritable(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          using op = waitOp<std::decay_t<decltype(handler)>>;
          static_assert(sizeof(op) <= kOpBytes && alignof(op) <= alignof(std::max_align_t));
          start(asio::detail::reactor::write_op, new (waitStorage_) op(std::move(handler)), false);
        },
        token);
  }

 private:
  using reactor_op = asio::detail::reactor_op;
  using operation = asio::detail::scheduler_operation;
  static constexpr size_t kOpBytes = 192;

  // The operation's storage is this object's own: an outstanding operation holds its handler,
  // and the handler (its coroutine) holds this object, so the storage outlives the operation.
  template <class Handler>
  class readOp final : public reactor_op {
   public:
    readOp(Handler h, int fd, void* data, size_t size)
        : reactor_op(boost::system::error_code(), &perform, &complete),
          handler_(std::move(h)),
          fd_(fd),
          data_(data),
          size_(size) {}

   private:
    static status perform(reactor_op* base) {
      auto* o = static_cast<readOp*>(base);
      for (;;) {
        ssize_t n = ::recv(o->fd_, o->data_, o->size_, MSG_DONTWAIT);
        if (n > 0) {
          o->bytes_transferred_ = static_cast<size_t>(n);
          // A stream's read that took less than it could emptied the socket.
          return o->bytes_transferred_ < o->size_ ? done_and_exhausted : done;
        }
        if (n == 0) {
          if (o->size_ == 0) return done;
          o->ec_ = asio::error::eof;
          return done_and_exhausted;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
        o->ec_ = boost::system::error_code(errno, asio::error::get_system_category());
        return done;
      }
    }
    static void complete(void* owner, operation* base, const boost::system::error_code&, size_t) {
      auto* o = static_cast<readOp*>(base);
      Handler h(std::move(o->handler_));
      const boost::system::error_code ec = o->ec_;
      const size_t n = o->bytes_transferred_;
      o->~readOp();
      if (owner) std::move(h)(ec, n);  // else the loop is being destroyed: dropped
    }
    Handler handler_;
    int fd_;
    void* data_;
    size_t size_;
  };

  template <class Handler>
  class waitOp final : public reactor_op {
   public:
    explicit waitOp(Handler h) : reactor_op(boost::system::error_code(), &perform, &complete), handler_(std::move(h)) {}

   private:
    static status perform(reactor_op*) { return done; }
    static void complete(void* owner, operation* base, const boost::system::error_code&, size_t) {
      auto* o = static_cast<waitOp*>(base);
      Handler h(std::move(o->handler_));
      const boost::system::error_code ec = o->ec_;
      o->~waitOp();
      if (owner) std::move(h)(ec);
    }
    Handler handler_;
  };

  void start(int type, reactor_op* op, bool tryAtOnce);

  asio::detail::reactor& reactor_;
  asio::detail::reactor::per_descriptor_data data_{};
  int fd_;
  int registerError_ = 0;
  alignas(std::max_align_t) std::byte readStorage_[kOpBytes];
  alignas(std::max_align_t) std::byte waitStorage_[kOpBytes];
};

#else

class StreamFd {
 public:
  StreamFd(const asio::any_io_executor& ex, int fd) : sd_(ex, fd) {}
  StreamFd(const StreamFd&) = delete;
  StreamFd& operator=(const StreamFd&) = delete;

  int NativeHandle() { return sd_.native_handle(); }
  void Cancel() { sd_.cancel(); }

  template <class Token>
  auto AsyncReadSome(void* data, size_t size, Token&& token) {
    return sd_.async_read_some(asio::buffer(data, size), std::forward<Token>(token));
  }
  template <class Token>
  auto AsyncWaitWritable(Token&& token) {
    return sd_.async_wait(asio::posix::stream_descriptor::wait_write, std::forward<Token>(token));
  }

 private:
  asio::posix::stream_descriptor sd_;
};

#endif

}  // namespace korvo::net
