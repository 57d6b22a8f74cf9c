// Where the shared level's Redis is, as the configuration writes it: a redis_url
// ("redis://[user[:password]@]host[:port][/db]", "rediss://..." for TLS, "unix:///path") and a
// redis_sentinels list ("host:port,host:port,..."). Pure parsing: nothing here resolves a name or
// opens a socket. The parsed values carry the password, so they are never logged whole; Where()
// gives the part a log line may show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvo::redis {

inline constexpr uint16_t kDefaultPort = 6379;
inline constexpr uint16_t kDefaultSentinelPort = 26379;

struct HostPort {
  std::string host;  // a name or an IP address (without brackets)
  uint16_t port = 0;
  // "host:port", "[v6]:port".
  std::string Text() const;
  bool operator==(const HostPort&) const = default;
};

struct Endpoint {
  enum class Scheme { kRedis, kRediss, kUnix };
  Scheme scheme = Scheme::kRedis;
  HostPort address{};  // kRedis, kRediss; the host is empty when the URL leaves it out
  std::string path{};  // kUnix: the socket's path
  std::string user{};  // empty: Redis's default user
  std::string password{};
  int db = 0;

  bool TLS() const { return scheme == Scheme::kRediss; }
  // The address or the socket path, never a credential: for log lines.
  std::string Where() const;
  bool operator==(const Endpoint&) const = default;
};

// Parses a redis_url. User and password are percent-decoded. The host may be left out
// ("redis://user@/2") only where Sentinel names the primary: the caller checks. Errors name what
// is wrong and never repeat the URL (it may hold a password).
StatusOr<Endpoint> ParseURL(std::string_view url);

// Parses a redis_sentinels list: comma-separated "host:port" (port 26379 when left out), at least
// one, spaces around items allowed.
StatusOr<std::vector<HostPort>> ParseSentinels(std::string_view list);

}  // namespace korvo::redis
