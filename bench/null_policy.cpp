// A policy responder that does nothing but answer: every request (attribute lines up to an empty
// line) gets "action=DUNNO" at once. One thread and epoll; what it reaches under policy_load is the
// ceiling of the machine for the same socket and the same request stream.
//
//   null_policy --unix PATH | --tcp HOST:PORT
//
// Prints "listening ADDRESS" once it accepts connections; runs until killed.
#include <fcntl.h>
#include <sys/epoll.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "policy_socket.h"

namespace {

constexpr std::string_view kAnswer = "action=DUNNO\n\n";

struct Conn {
  int fd = -1;
  bool atLineStart = true;  // the next byte begins a line; a newline there ends a request
  std::string out;          // answers the socket did not take yet
  bool wantOut = false;     // EPOLLOUT is armed
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: null_policy --unix PATH | --tcp HOST:PORT\n");
  std::exit(2);
}

void closeConn(int ep, std::unordered_map<int, std::unique_ptr<Conn>>& conns, int fd) {
  ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  conns.erase(fd);
}

// Sends what is pending; false when the connection is broken.
bool flush(int ep, Conn& c) {
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return false;
    c.out.erase(0, static_cast<size_t>(n));
  }
  bool want = !c.out.empty();
  if (want != c.wantOut) {
    epoll_event ev{};
    ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
    ev.data.fd = c.fd;
    ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
    c.wantOut = want;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using korvo::bench::PolicyAddress;
  if (argc != 3) usage();
  std::string_view flag = argv[1];
  std::optional<PolicyAddress> addr = flag == "--unix" ? korvo::bench::UnixAddress(argv[2])
                                      : flag == "--tcp" ? korvo::bench::TCPAddress(argv[2])
                                                        : std::nullopt;
  if (!addr) usage();
  int ln = korvo::bench::Listen(*addr);
  if (ln < 0) {
    std::fprintf(stderr, "null_policy: listen %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.fd = ln;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, ln, &lev);
  std::printf("listening %s\n", addr->Text().c_str());
  std::fflush(stdout);

  std::unordered_map<int, std::unique_ptr<Conn>> conns;
  char buf[65536];
  epoll_event events[256];
  for (;;) {
    int n = ::epoll_wait(ep, events, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("null_policy: epoll_wait");
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == ln) {
        for (;;) {
          int c = ::accept4(ln, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          if (!addr->isUnix) {
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          }
          auto conn = std::make_unique<Conn>();
          conn->fd = c;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
          conns[c] = std::move(conn);
        }
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      bool ok = true;
      if (events[i].events & EPOLLOUT) ok = flush(ep, c);
      if (ok && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        for (;;) {
          ssize_t r = ::recv(fd, buf, sizeof buf, 0);
          if (r < 0 && errno == EINTR) continue;
          if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (r <= 0) {
            ok = false;
            break;
          }
          for (ssize_t k = 0; k < r; ++k) {
            if (buf[k] == '\n' && c.atLineStart) c.out += kAnswer;
            c.atLineStart = buf[k] == '\n';
          }
          if (static_cast<size_t>(r) < sizeof buf) break;
        }
        if (ok) ok = flush(ep, c);
      }
      if (!ok) closeConn(ep, conns, fd);
    }
  }
}
