// Listen texts and host:port pairs as the configuration writes them.
#include "net/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <charconv>

namespace korvo::net {

std::pair<std::string, std::string> ParseListenAddr(std::string_view listen) {
  if (listen.starts_with("unix://")) return {"unix", std::string(listen.substr(7))};
  if (listen.starts_with("tcp://")) return {"tcp", std::string(listen.substr(6))};
  if (listen.find('/') != std::string_view::npos) return {"unix", std::string(listen)};
  return {"tcp", std::string(listen)};
}

StatusOr<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return Fail("missing port in address");
    return std::pair{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return Fail("too many colons in address");
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

StatusOr<std::pair<std::string, std::string>> SplitListenHostPort(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return hp;
  const std::string& port = hp->second;
  if (port.empty()) return Fail("missing port in address");
  if (std::isalpha(static_cast<unsigned char>(port.front()))) return hp;  // a service name
  unsigned v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (ec != std::errc{} || end != port.data() + port.size() || v > 65535) return Fail("invalid port");
  return hp;
}

bool IsAddressLiteral(std::string_view host) {
  unsigned char buf[sizeof(in6_addr)];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    if (auto pct = inner.find('%'); pct != std::string::npos) inner.resize(pct);  // zone id
    return inet_pton(AF_INET6, inner.c_str(), buf) == 1;
  }
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace korvo::net
