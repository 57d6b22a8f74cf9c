// Socket addresses for the policy load tools: "--unix PATH" or "--tcp HOST:PORT" (HOST an IPv4
// literal), opened as a listener or as a client connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::bench {

struct PolicyAddress {
  bool isUnix = false;
  std::string path;  // unix
  sockaddr_in inet{};  // tcp

  // "unix:PATH" or "HOST:PORT", with the port actually bound when listen chose one.
  std::string Text() const {
    if (isUnix) return "unix:" + path;
    char host[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &inet.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(inet.sin_port));
  }
};

inline std::optional<PolicyAddress> UnixAddress(std::string_view path) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
  PolicyAddress a;
  a.isUnix = true;
  a.path = std::string(path);
  return a;
}

inline std::optional<PolicyAddress> TCPAddress(std::string_view hostPort) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(hostPort.substr(0, colon));
  std::string_view port = hostPort.substr(colon + 1);
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p > 65535) return std::nullopt;
  PolicyAddress a;
  a.inet.sin_family = AF_INET;
  a.inet.sin_port = htons(static_cast<uint16_t>(p));
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  if (::inet_pton(AF_INET, host.c_str(), &a.inet.sin_addr) != 1) return std::nullopt;
  return a;
}

inline sockaddr_un UnixSockaddr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

// A connected, blocking socket, or -1 with errno set.
inline int Connect(const PolicyAddress& a) {
  int fd = ::socket(a.isUnix ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int r;
  if (a.isUnix) {
    sockaddr_un sa = UnixSockaddr(a.path);
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } else {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.inet), sizeof a.inet);
    int one = 1;
    if (r == 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (r != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// A listening socket (a stale Unix socket file is replaced); a TCP port 0 is resolved into a.
// -1 with errno set on failure.
inline int Listen(PolicyAddress& a) {
  int fd = ::socket(a.isUnix ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int r;
  if (a.isUnix) {
    ::unlink(a.path.c_str());
    sockaddr_un sa = UnixSockaddr(a.path);
    r = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } else {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    r = ::bind(fd, reinterpret_cast<const sockaddr*>(&a.inet), sizeof a.inet);
    socklen_t len = sizeof a.inet;
    if (r == 0) r = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a.inet), &len);
  }
  if (r == 0) r = ::listen(fd, 1024);
  if (r != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace korvo::bench
