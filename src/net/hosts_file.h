// The system's hosts file, read again only when it changed (another file, size or modification
// time) instead of at every lookup, and looked at for a change at most once a second, so that a
// burst of lookups costs no system call each. One process-wide copy serves every name lookup of
// the agent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "urlutil/ipaddr.h"

namespace korvo::net {

class HostsFile {
 public:
  explicit HostsFile(std::string path = "/etc/hosts", std::chrono::nanoseconds recheck = std::chrono::seconds(1))
      : path_(std::move(path)), recheck_(recheck) {}

  // The process-wide copy of /etc/hosts.
  static HostsFile& System();

  // The addresses the file gives name (matched without regard to ASCII case): the first IPv4 and
  // the first IPv6 entry of the name, in that order, as the system's resolver counts them. None
  // when the file does not name it (or cannot be read). Thread-safe.
  std::optional<std::vector<urlutil::IPAddr>> Find(std::string_view name);

 private:
  struct names {
    std::optional<urlutil::IPAddr> v4, v6;
  };
  void load();

  const std::string path_;
  const std::chrono::nanoseconds recheck_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point checked_{};  // when the file was last looked at
  bool loaded_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = 0;
  timespec mtime_{};
  std::unordered_map<std::string, names> names_;
};

}  // namespace korvo::net
