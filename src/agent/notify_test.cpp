// The service manager's notifications, received on a datagram socket of the test's own, named by
// a path and by an abstract name as systemd may give either.
#include "agent/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "testing/process.h"

namespace korvo::agent {
namespace {

// A bound datagram socket; name is a path or "@abstract".
class Manager {
 public:
  explicit Manager(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    if (name[0] == '@') a.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
  }
  ~Manager() { ::close(fd_); }
  std::string Next() {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 5000) != 1) return "";
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_;
};

long long monotonicMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

TEST(Notifier, EachStateIsOneDatagramOnAPathOrAnAbstractSocket) {
  korvo::testing::TempDir dir;
  for (const std::string& name : {dir.file("notify"), "@korvo-notify-test-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    Manager m(name);
    Notifier n(name);
    ASSERT_TRUE(n.Enabled());
    n.Ready();
    EXPECT_EQ(m.Next(), "READY=1");
    const long long before = monotonicMicros();
    n.Reloading();
    const std::string reloading = m.Next();
    ASSERT_TRUE(reloading.starts_with("RELOADING=1\nMONOTONIC_USEC=")) << reloading;
    const long long at = std::stoll(reloading.substr(reloading.find('=', 12) + 1));
    EXPECT_GE(at, before);
    EXPECT_LE(at, monotonicMicros());
    n.Stopping();
    EXPECT_EQ(m.Next(), "STOPPING=1");
  }
}

TEST(Notifier, WithoutASocketNothingIsSentAndAMissingOneIsAnError) {
  EXPECT_FALSE(Notifier("").Enabled());
  EXPECT_TRUE(Notifier("").Send("READY=1"));
  korvo::testing::TempDir dir;
  auto st = Notifier(dir.file("gone")).Send("READY=1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "notify " + dir.file("gone") + ": no such file or directory");
  EXPECT_FALSE(Notifier("relative").Send("READY=1"));
}

}  // namespace
}  // namespace korvo::agent
