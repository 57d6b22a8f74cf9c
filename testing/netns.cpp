// Running a test again inside fresh network and mount namespaces.
#include "testing/netns.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace korvo::testing {
namespace {

constexpr char kChildEnv[] = "KORVO_PRIVATE_NETWORK_CHILD";

// A new network namespace starts with lo down. The flags are read first so that IFF_UP is added to
// those already set.
void bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &ifr), 0) << std::strerror(errno);
  ifr.ifr_flags |= IFF_UP;
  ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &ifr), 0) << std::strerror(errno);
  ::close(fd);
}

void runChild() {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/unshare";
  char self[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // unshare and env each replace themselves by exec, so the pid that RunProcess times and reaps is
  // the test binary itself.
  auto r = RunProcess({"/usr/bin/unshare", "--net", "--mount", "--propagation", "private", "/usr/bin/env",
                       std::string(kChildEnv) + "=1", self, "--gtest_filter=" + filter},
                      std::chrono::seconds(60));
  if (r.exitCode != 0 && r.err.find("unshare failed") != std::string::npos)
    GTEST_SKIP() << "network namespaces are unavailable here: " << r.err;
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // Exit status 0 is not enough: a run whose test was skipped also ends with 0.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

}  // namespace

bool EnterPrivateNetwork() {
  if (std::getenv(kChildEnv) == nullptr) {
    runChild();
    return false;
  }
  bringLoopbackUp();
  // A failed ASSERT returns only from bringLoopbackUp, so the failure has to be looked up here.
  return !::testing::Test::HasFatalFailure();
}

void MountFileOver(const TempDir& dir, const std::string& target, const std::string& contents) {
  std::string name = target.substr(target.rfind('/') + 1);
  std::string file = dir.write(name, contents);
  ASSERT_EQ(::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << target << ": " << std::strerror(errno);
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace korvo::testing
