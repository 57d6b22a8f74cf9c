// The service manager's notification socket: one datagram per message.
#include "agent/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korvo::agent {

Notifier Notifier::FromEnvironment() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return Notifier(s ? s : "");
}

Status Notifier::Send(std::string_view state) const {
  if (socket_.empty()) return {};
  auto fail = [this](int err) { return Fail(Errorf("notify {}: {}", socket_, ErrnoText(err))); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name has no terminating NUL and counts exactly its bytes; a path has one.
  const bool abstract = socket_[0] == '@';
  if (socket_.size() >= sizeof addr.sun_path || (socket_[0] != '/' && !abstract)) return fail(EINVAL);
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  if (abstract) addr.sun_path[0] = '\0';
  const socklen_t len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  ssize_t n;
  do {
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n < 0) return fail(err);
  return {};
}

void Notifier::Reloading() const {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const long long usec = static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  (void)Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

}  // namespace korvo::agent
