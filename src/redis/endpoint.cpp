// Parsing redis_url and redis_sentinels.
#include "redis/endpoint.h"

#include <charconv>

#include "base/text.h"
#include "urlutil/ipaddr.h"

namespace korvo::redis {
namespace {

bool parseNumber(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty() || s.size() > 10) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out <= max;
}

StatusOr<std::string> percentDecode(std::string_view s, std::string_view what) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    int hi = i + 2 < s.size() ? text::HexValue(s[i + 1]) : -1;
    int lo = hi >= 0 ? text::HexValue(s[i + 2]) : -1;
    if (lo < 0) return Fail(Errorf("bad percent escape in the {}", what));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// "host", "host:port", "[v6]", "[v6]:port"; an empty text gives an empty host.
StatusOr<HostPort> parseHostPort(std::string_view s, uint16_t defaultPort) {
  HostPort hp{.host = "", .port = defaultPort};
  std::string_view port;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in address");
    hp.host = std::string(s.substr(1, close - 1));
    auto ip = urlutil::ParseIP(hp.host);
    if (!ip || ip->is4) return Fail("not an IPv6 address in brackets");
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Fail("unexpected text after ']'");
      port = rest.substr(1);
      if (port.empty()) return Fail("empty port");
    }
  } else {
    size_t colon = s.find(':');
    hp.host = std::string(s.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = s.substr(colon + 1);
      if (port.empty()) return Fail("empty port");
    }
    for (char c : hp.host)
      if (!hostChar(c)) return Fail("bad character in host name");
  }
  if (!port.empty()) {
    uint64_t n = 0;
    if (!parseNumber(port, 65535, n) || n == 0) return Fail("bad port");
    hp.port = static_cast<uint16_t>(n);
  }
  return hp;
}

}  // namespace

std::string HostPort::Text() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string Endpoint::Where() const { return scheme == Scheme::kUnix ? path : address.Text(); }

StatusOr<Endpoint> ParseURL(std::string_view url) {
  Endpoint e;
  std::string_view rest;
  if (url.starts_with("redis://")) {
    rest = url.substr(8);
  } else if (url.starts_with("rediss://")) {
    e.scheme = Endpoint::Scheme::kRediss;
    rest = url.substr(9);
  } else if (url.starts_with("unix://")) {
    e.scheme = Endpoint::Scheme::kUnix;
    e.path = std::string(url.substr(7));
    if (!e.path.starts_with("/") || e.path.size() < 2) return Fail("unix:// needs an absolute socket path");
    return e;
  } else {
    return Fail("the scheme must be redis://, rediss:// or unix://");
  }
  if (rest.find_first_of("?#") != std::string_view::npos) return Fail("query and fragment are not supported");
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view db = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = userinfo.find(':');
    auto user = percentDecode(userinfo.substr(0, colon), "user name");
    if (!user) return Fail(user.error());
    e.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = percentDecode(userinfo.substr(colon + 1), "password");
      if (!pass) return Fail(pass.error());
      e.password = std::move(*pass);
    }
  }
  auto hp = parseHostPort(authority, kDefaultPort);
  if (!hp) return Fail(hp.error());
  e.address = std::move(*hp);
  if (!db.empty()) {
    uint64_t n = 0;
    if (!parseNumber(db, INT32_MAX, n)) return Fail("the database must be a number");
    e.db = static_cast<int>(n);
  }
  return e;
}

StatusOr<std::vector<HostPort>> ParseSentinels(std::string_view list) {
  std::vector<HostPort> out;
  while (true) {
    size_t comma = list.find(',');
    std::string_view item = text::TrimSpace(list.substr(0, comma));
    if (item.empty()) return Fail("empty entry");
    auto hp = parseHostPort(item, kDefaultSentinelPort);
    if (!hp) return Fail(Wrap(text::Quote(item), hp.error()));
    if (hp->host.empty()) return Fail(Errorf("{}: missing host", text::Quote(item)));
    out.push_back(std::move(*hp));
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
  return out;
}

}  // namespace korvo::redis
