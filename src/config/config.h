// The agent's configuration file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <vector>

#include "base/error.h"
#include "redis/endpoint.h"
#include "urlutil/ipaddr.h"

namespace korvo::config {

inline constexpr std::string_view kDefaultPath = "/etc/korvo/agent.yml";
// A hanging reputation service is given no more connections than this, unless configured.
inline constexpr int64_t kDefaultAPIMaxConnections = 256;

// What Load returns. Only the entry point reads it; services get plain values.
struct Config {
  std::string APIURL;
  std::string APIKey;
  std::string Listen;
  std::chrono::nanoseconds CacheTTL{};
  std::string CachePath;
  std::string LogLevel;
  std::string RejectMessage;
  bool HTTPEnabled = false;
  std::string HTTPListen;
  bool DNSBLEnabled = true;
  std::string DNSBLZone;
  bool ReportingEnabled = true;
  int64_t QueueSize = 0;
  // Policy connections served at once; always greater than zero.
  int64_t PolicyConnections = 0;
  // Log every REJECT with the indicator that caused it.
  bool LogDecisions = false;
  // The blocklist answers that mean "listed"; never empty.
  std::vector<urlutil::IPv4Range> DNSBLListed;
  // Reputation lookups sent at once; more wait for a slot within their check's deadline. Always
  // greater than zero.
  int64_t APIMaxConnections = kDefaultAPIMaxConnections;
  // Trusted certificates (PEM) for the reputation service's TLS instead of the system's store;
  // empty: the system's. A file Load could read and found a certificate in.
  std::string APICAFile;
  // Keys of the file the agent does not know, in the file's order: ignored, and named at start.
  std::vector<std::string> UnknownKeys;

  // The fleet's shared cache level on Redis: there is one when redis_url or redis_sentinels is
  // set (SharedLevel). RedisEndpoint holds the password (from redis_password_file or the URL)
  // and RedisKey the fleet secret: neither may ever be logged.
  std::string RedisURL;            // as written
  redis::Endpoint RedisEndpoint;   // redis_url parsed; with sentinels, its address is unused
  std::vector<redis::HostPort> RedisSentinels;
  std::string RedisMaster;         // Sentinel's name for the primary
  std::string RedisPasswordFile;
  std::string RedisTLSCAFile;      // empty: the system's store
  std::string RedisKeyFile;
  std::string RedisKey;            // the bytes of redis_key_file; empty without one
  std::chrono::nanoseconds RedisTimeout{};  // the deadline of one Redis operation
  std::string RedisPrefix;         // the namespace of every key
  bool RedisReadOnly = false;      // read the shared level, never lock or write

  bool SharedLevel() const { return !RedisURL.empty() || !RedisSentinels.empty(); }
};

// The fleet secret must be at least this long.
inline constexpr size_t kMinFleetKeyBytes = 32;

// The default reject text: "550 Message rejected: sender listed in <service label> (phishing)".
std::string DefaultRejectMessage();

// Reads the YAML file at path (kDefaultPath when empty) over the defaults. A file that does not
// exist gives the defaults. Errors:
//   "reading config <path>: <system error>"  the file exists but cannot be read
//   "parsing config <path>: <yaml error>"    not YAML, not a mapping, a duplicate key, a value of
//                                            the wrong kind (the message names the line)
//   "invalid cache_ttl \"<text>\": <why>"    not a duration, or not greater than zero
//   "invalid policy_connections <n>: <why>"  not greater than zero
//   "invalid api_max_connections <n>: <why>" not greater than zero
//   "invalid api_ca_file \"<path>\": <why>"  cannot be read (the system's error), or holds no
//                                            PEM certificate
//   "invalid dnsbl_listed <text>: not an IPv4 address or range"
//   "invalid redis_<key> ...: <why>"         a redis_* value that cannot work (the URL itself is
//                                            never shown: it may hold a password). The files of
//                                            redis_password_file, redis_tls_ca_file and
//                                            redis_key_file are read (and checked) only when a
//                                            shared level is configured. A Redis that cannot be
//                                            reached is not a configuration error.
StatusOr<Config> Load(const std::string& path);

// Load's decoding step on text already read; path is used in messages only. It reads the file
// api_ca_file names, if any.
StatusOr<Config> Decode(std::string_view yaml, const std::string& path);

}  // namespace korvo::config
