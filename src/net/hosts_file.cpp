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
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (now - checked_ >= recheck_ || checked_ == std::chrono::steady_clock::time_point{}) {
    checked_ = now;
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0) {
      names_.clear();
      loaded_ = false;
    } else if (!loaded_ || st.st_dev != dev_ || st.st_ino != ino_ || st.st_size != size_ ||
               st.st_mtim.tv_sec != mtime_.tv_sec || st.st_mtim.tv_nsec != mtime_.tv_nsec) {
      load();
      loaded_ = true;
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      size_ = st.st_size;
      mtime_ = st.st_mtim;
    }
  }
  if (!loaded_) return std::nullopt;
  auto it = names_.find(text::ToLower(name));
  if (it == names_.end()) return std::nullopt;
  std::vector<urlutil::IPAddr> out;
  if (it->second.v4) out.push_back(*it->second.v4);
  if (it->second.v6) out.push_back(*it->second.v6);
  return out;
}

void HostsFile::load() {
  names_.clear();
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
      names& n = names_[text::ToLower(name)];
      std::optional<urlutil::IPAddr>& slot = v4 ? n.v4 : n.v6;
      if (!slot) slot = ip;
    }
  }
}

}  // namespace korvo::net
