// Opening and closing the services' listening sockets.
#include "net/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "net/address.h"

namespace korvo::net {
namespace {

Error errnoError(std::string_view step, int err) { return Errorf("{}: {}", step, ErrnoText(err)); }

std::string formatSockaddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
  return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
}

struct Opened {
  int fd = -1;
  int family = AF_UNIX;
  std::string bound;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

StatusOr<Opened> listenUnix(const std::string& path, int backlog) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty()) return Fail("missing socket path");
  if (path.size() >= sizeof(sa.sun_path)) return Fail(errnoError("bind", ENAMETOOLONG));
  std::memcpy(sa.sun_path, path.data(), path.size());

  // A socket left behind by an earlier run would make bind fail. Only a socket is removed: a
  // regular file or a directory at the path is somebody else's, and bind then fails on it.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(errnoError("socket", errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(errnoError("bind", e));
  }
  Opened o{.fd = fd, .bound = path, .path = path};
  if (::lstat(path.c_str(), &st) == 0) {
    o.dev = st.st_dev;
    o.ino = st.st_ino;
  }
  if (::listen(fd, backlog) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(errnoError("listen", e));
  }
  return o;
}

StatusOr<Opened> listenTCP(const std::string& addr, int backlog) {
  auto hp = SplitListenHostPort(addr);
  if (!hp) return Fail(hp.error());
  auto& [host, port] = *hp;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    std::string cause = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    return Fail(Errorf("lookup {}: {}", host.empty() ? port : host, cause));
  }
  std::vector<const addrinfo*> order;
  // Every address: one IPv6 socket that also takes IPv4 when the system has IPv6, else IPv4.
  for (const addrinfo* ai = res; ai; ai = ai->ai_next)
    if (!host.empty() || ai->ai_family == AF_INET6) order.push_back(ai);
  for (const addrinfo* ai = res; ai; ai = ai->ai_next)
    if (host.empty() && ai->ai_family != AF_INET6) order.push_back(ai);

  Error last("no address to listen on");
  for (const addrinfo* ai : order) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = errnoError("socket", errno);
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (ai->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = errnoError("bind", errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, backlog) != 0) {
      last = errnoError("listen", errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    ::freeaddrinfo(res);
    return Opened{.fd = fd, .family = ss.ss_family, .bound = formatSockaddr(ss), .path = {}, .dev = 0, .ino = 0};
  }
  ::freeaddrinfo(res);
  return Fail(last);
}

}  // namespace

StatusOr<Listener> Listener::Open(std::string_view listen, int backlog, std::string_view service) {
  auto [network, address] = ParseListenAddr(listen);
  return open(std::move(network), std::move(address), backlog, service);
}

StatusOr<Listener> Listener::OpenTCP(std::string_view address, int backlog) {
  return open("tcp", std::string(address), backlog, {});
}

StatusOr<Listener> Listener::open(std::string network, std::string address, int backlog, std::string_view service) {
  StatusOr<Opened> o = network == "unix" ? listenUnix(address, backlog) : listenTCP(address, backlog);
  if (!o) return Fail(Wrap(fmt::format("listen {} {}", network, address), o.error()));
  Listener l;
  l.fd_ = o->fd;
  l.family_ = o->family;
  l.network_ = std::move(network);
  l.address_ = std::move(address);
  l.bound_ = std::move(o->bound);
  l.path_ = std::move(o->path);
  l.dev_ = o->dev;
  l.ino_ = o->ino;
  // Postfix's processes run as other users than the agent.
  if (!l.path_.empty() && ::chmod(l.path_.c_str(), 0666) != 0)
    LogWarnf("{}: warning: chmod socket: {}", service, ErrnoText(errno));
  return l;
}

Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      family_(o.family_),
      network_(std::move(o.network_)),
      address_(std::move(o.address_)),
      bound_(std::move(o.bound_)),
      path_(std::exchange(o.path_, {})),
      dev_(o.dev_),
      ino_(o.ino_) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    family_ = o.family_;
    network_ = std::move(o.network_);
    address_ = std::move(o.address_);
    bound_ = std::move(o.bound_);
    path_ = std::exchange(o.path_, {});
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}

void Listener::Close() {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  if (path_.empty()) return;
  // Remove the socket file, unless something else has taken the path since (a newer agent's).
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace korvo::net
