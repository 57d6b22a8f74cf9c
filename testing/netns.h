// Tests that need their own network: the test runs again in a child process inside fresh
// network and mount namespaces, where it may bind port 53 on its own loopback and lay files of
// its own over /etc/resolv.conf or /etc/hosts. Everything it changes vanishes with the child.
//
//   TEST(Resolver, Stalled) {
//     if (!korvo::testing::EnterPrivateNetwork()) return;  // the parent ends here
//     korvo::testing::TempDir dir;
//     korvo::testing::MountFileOver(dir, "/etc/resolv.conf", "nameserver 127.0.0.1\n");
//     korvo::testing::DNSServer dns(53);
//     ...
//   }
#pragma once

#include <string>

#include "testing/process.h"

namespace korvo::testing {

// In the test process: runs the current test in a child inside private namespaces, asserts that
// it passed and returns false; skips the test (with the reason) when that needs root or the
// namespaces are unavailable. In the child: brings loopback up and returns true.
bool EnterPrivateNetwork();

// Writes contents to a file in dir and bind-mounts it over target (child only).
void MountFileOver(const TempDir& dir, const std::string& target, const std::string& contents);

// The number of threads of this process.
int ThreadCount();

}  // namespace korvo::testing
