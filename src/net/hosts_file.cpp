// The hosts file: one snapshot, read again when the file changed.
#include "net/hosts_file.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace korvo::net {

HostsFile& HostsFile::System() {
  static HostsFile* h = new HostsFile;  // process-wide, never destroyed
  return *h;
}

std::optional<std::vector<urlutil::IPAddr>> HostsFile::Find(std::string_view name) {
  std::shared_ptr<const Snapshot> snap = snapshot_.load(std::memory_order_acquire);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = checked_.load(std::memory_order_relaxed);
  // Before the first snapshot every caller looks for itself: none answers "not listed" for want
  // of a look.
  if (!snap || (now - last >= recheck_.count() && checked_.compare_exchange_strong(last, now))) {
    if (!snap) checked_.store(now, std::memory_order_relaxed);
    auto fresh = look(snap);
    if (fresh != snap) snapshot_.store(fresh, std::memory_order_release);
    snap = std::move(fresh);
  }
  if (!snap->loaded) return std::nullopt;
  auto it = snap->byName.find(text::ToLower(name));
  if (it == snap->byName.end()) return std::nullopt;
  std::vector<urlutil::IPAddr> out;
  if (it->second.v4) out.push_back(*it->second.v4);
  if (it->second.v6) out.push_back(*it->second.v6);
  return out;
}

std::shared_ptr<const HostsFile::Snapshot> HostsFile::look(std::shared_ptr<const Snapshot> prev) const {
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) {
    if (prev && !prev->loaded) return prev;
    return std::make_shared<const Snapshot>();
  }
  if (prev && prev->loaded && st.st_dev == prev->dev && st.st_ino == prev->ino && st.st_size == prev->size &&
      st.st_mtim.tv_sec == prev->mtime.tv_sec && st.st_mtim.tv_nsec == prev->mtime.tv_nsec)
    return prev;
  auto s = std::make_shared<Snapshot>();
  load(*s);
  s->loaded = true;
  s->dev = st.st_dev;
  s->ino = st.st_ino;
  s->size = st.st_size;
  s->mtime = st.st_mtim;
  return s;
}

void HostsFile::load(Snapshot& s) const {
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string addr, name;
    if (!(words >> addr)) continue;
    urlutil::IPAddr ip;
    bool v4 = false;
    if (in_addr a4{}; ::inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
      v4 = true;
      ip = urlutil::IPAddr::FromV4(&a4);
    } else if (in6_addr a6{}; ::inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
      std::memcpy(ip.bytes.data(), &a6, 16);
    } else {
      continue;
    }
    while (words >> name) {
      names& n = s.byName[text::ToLower(name)];
      std::optional<urlutil::IPAddr>& slot = v4 ? n.v4 : n.v6;
      if (!slot) slot = ip;
    }
  }
}

}  // namespace korvo::net
