// The connected stream socket's registration with the loop's reactor.
#include "net/stream_fd.h"

#if defined(KORVO_STREAM_FD_OWN_REACTOR_OPS)

#include <unistd.h>

namespace korvo::net {

StreamFd::StreamFd(const asio::any_io_executor& ex, int fd)
    : reactor_(asio::use_service<asio::detail::reactor>(asio::query(ex, asio::execution::context))), fd_(fd) {
  reactor_.init_task();
  registerError_ = reactor_.register_descriptor(fd_, data_);
}

StreamFd::~StreamFd() {
  // As the library's own descriptors end: closing the socket takes it out of the reactor's set.
  reactor_.deregister_descriptor(fd_, data_, true);
  ::close(fd_);
  reactor_.cleanup_descriptor_data(data_);
}

void StreamFd::Cancel() { reactor_.cancel_ops(fd_, data_); }

void StreamFd::start(int type, reactor_op* op, bool tryAtOnce) {
  if (registerError_ != 0) {
    op->ec_ = boost::system::error_code(registerError_, asio::error::get_system_category());
    reactor_.post_immediate_completion(op, false);
    return;
  }
  reactor_.start_op(type, fd_, data_, op, false, tryAtOnce);
}

}  // namespace korvo::net

#endif
