// A policy responder that does nothing but answer: every request (attribute lines up to an empty
// line) gets "action=DUNNO" at once. N threads (default 1), each with an epoll of its own; new
// connections are dealt to them in turn and stay with their thread, as the agent's connections
// stay with their I/O thread. With as many threads as the agent's I/O threads, what it reaches
// under policy_load is the ceiling of the machine for the same socket, the same request stream
// and the same number of threads; with one, the ceiling of one thread.
//
//   null_policy --unix PATH | --tcp HOST:PORT [--threads N]
//
// Prints "listening ADDRESS" once it accepts connections; runs until killed.
#include <fcntl.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>
#include <string>
#include <string_view>

#include "policy_socket.h"

namespace {

constexpr std::string_view kAnswer = "action=DUNNO\n\n";

struct Conn {
  int fd = -1;
  bool atLineStart = true;  // the next byte begins a line; a newline there ends a request
  std::string out;          // answers the socket did not take yet
  bool wantOut = false;     // EPOLLOUT is armed
  int ep = -1;              // the epoll of the thread that serves it
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: null_policy --unix PATH | --tcp HOST:PORT [--threads N]\n");
  std::exit(2);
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
    ev.data.ptr = &c;
    ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
    c.wantOut = want;
  }
  return true;
}

// The epolls of the threads; accepted connections are dealt to them in turn, as the agent deals
// its connections to its I/O threads.
std::vector<int> epolls;
std::atomic<size_t> nextEpoll{0};

void accept(int ln, bool isUnix) {
  for (;;) {
    int c = ::accept4(ln, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) return;
    if (!isUnix) {
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    auto* conn = new Conn;
    conn->fd = c;
    conn->ep = epolls[nextEpoll.fetch_add(1) % epolls.size()];
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = conn;
    ::epoll_ctl(conn->ep, EPOLL_CTL_ADD, c, &ev);
  }
}

// One thread's loop: its epoll holds the connections dealt to it (the first thread's also the
// listener, which is data.ptr null).
void serve(int ep, int ln, bool isUnix) {
  char buf[65536];
  epoll_event events[256];
  for (;;) {
    int n = ::epoll_wait(ep, events, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("null_policy: epoll_wait");
      std::exit(1);
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        accept(ln, isUnix);
        continue;
      }
      Conn& c = *static_cast<Conn*>(events[i].data.ptr);
      bool ok = true;
      if (events[i].events & EPOLLOUT) ok = flush(ep, c);
      if (ok && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        for (;;) {
          ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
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
      if (!ok) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        delete &c;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using korvo::bench::PolicyAddress;
  if (argc != 3 && argc != 5) usage();
  std::string_view flag = argv[1];
  std::optional<PolicyAddress> addr = flag == "--unix" ? korvo::bench::UnixAddress(argv[2])
                                      : flag == "--tcp" ? korvo::bench::TCPAddress(argv[2])
                                                        : std::nullopt;
  if (!addr) usage();
  int threads = 1;
  if (argc == 5) {
    if (std::string_view(argv[3]) != "--threads") usage();
    threads = std::atoi(argv[4]);
    if (threads < 1 || threads > 64) usage();
  }
  int ln = korvo::bench::Listen(*addr);
  if (ln < 0) {
    std::fprintf(stderr, "null_policy: listen %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  ::fcntl(ln, F_SETFL, ::fcntl(ln, F_GETFL) | O_NONBLOCK);  // accept until nothing is queued
  std::printf("listening %s\n", addr->Text().c_str());
  std::fflush(stdout);
  for (int i = 0; i < threads; ++i) epolls.push_back(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.ptr = nullptr;
  ::epoll_ctl(epolls[0], EPOLL_CTL_ADD, ln, &lev);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back(serve, epolls[i], ln, addr->isUnix);
  serve(epolls[0], ln, addr->isUnix);
}
