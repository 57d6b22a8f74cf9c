// The system's hosts file, read again only when it changed (another file, size or modification
// time) instead of at every lookup, and looked at for a change at most once a second, so that a
// burst of lookups costs no system call each. One process-wide copy serves every name lookup of
// the agent.
//
// Thread safety: Find may be called from any number of threads at once and never waits for
// another: what the file said is an immutable snapshot, published through an atomic shared
// pointer. The one caller that finds the snapshot more than a second old (the one that moves the
// time of the last look on) looks at the file and, when it changed, reads it and publishes a new
// snapshot; every other caller meanwhile answers from the snapshot it has. No lock is held across
// the look or the read, so a slow file system holds up only the thread that looks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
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
  // What one look at the file found: its identity and, when it could be read, what it says.
  struct Snapshot {
    bool loaded = false;  // false: the file was missing
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    std::unordered_map<std::string, names> byName;
  };
  // The snapshot for the file as it is now: prev when the file has not changed since.
  std::shared_ptr<const Snapshot> look(std::shared_ptr<const Snapshot> prev) const;
  void load(Snapshot& s) const;

  const std::string path_;
  const std::chrono::nanoseconds recheck_;
  // Steady-clock nanoseconds of the last look; moved on by the caller that does the next one.
  std::atomic<int64_t> checked_{0};
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
};

}  // namespace korvo::net
