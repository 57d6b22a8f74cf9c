// Loading the configuration file: reading it, decoding every key, and the checks of the values.
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>

#include "base/product.h"
#include "base/text.h"
#include "config/duration.h"

namespace korvo::config {
namespace {

// A configuration file is a few hundred bytes; refuse anything absurd rather than read it all.
constexpr size_t kMaxFileSize = 1 << 20;
// A CA file larger than this is not one (the system's whole bundle is about 200 KiB).
constexpr size_t kMaxCAFileSize = 16 << 20;

struct yamlConfig {
  std::string APIURL{kDefaultAPIURL};
  std::string APIKey;
  std::string Listen = "unix:///var/run/korvo/agent.sock";
  std::string CacheTTL = "10m";
  std::string CachePath = "/var/lib/korvo/cache.db";
  std::string LogLevel = "info";
  std::string RejectMessage = DefaultRejectMessage();
  bool HTTPEnabled = false;
  std::string HTTPListen = "127.0.0.1:10046";
  bool DNSBLEnabled = true;
  std::string DNSBLZone{kDefaultDNSBLZone};
  bool ReportingEnabled = true;
  int64_t QueueSize = 1000;
  // Postfix keeps one policy connection per smtpd process: this many smtpd processes are served
  // at once, and any more wait for a free slot.
  int64_t PolicyConnections = 64;
  bool LogDecisions = false;
  std::vector<std::string> DNSBLListed{"127.0.0.2"};
  int64_t APIMaxConnections = kDefaultAPIMaxConnections;
  std::string APICAFile;
  std::vector<std::string> UnknownKeys;
  std::string RedisURL;
  std::string RedisSentinels;
  std::string RedisMaster = "korvo";
  std::string RedisPasswordFile;
  std::string RedisTLSCAFile;
  std::string RedisKeyFile;
  std::string RedisTimeout = "100ms";
  std::string RedisPrefix = "korvo:v1";
  bool RedisReadOnly = false;
};

// yaml-cpp counts lines from 0, messages count from 1.
int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

// yaml-cpp gives quoted scalars the tag "!" and plain ones "?".
bool isPlain(const YAML::Node& n) { return n.Tag() != "!"; }

Status decodeError(const YAML::Node& n, const std::string& what) {
  return Fail("yaml: line " + std::to_string(lineOf(n)) + ": " + what);
}

// Takes a scalar as text whatever it looks like, so an unquoted 12345 is a valid api_key.
// decodeInto has already skipped nulls, so a value that is not a scalar is a mapping or a
// sequence.
Status decodeText(const YAML::Node& v, std::string_view key, std::string& out) {
  if (!v.IsScalar()) return decodeError(v, "cannot decode a " + std::string(v.IsMap() ? "mapping" : "sequence") +
                                               " into the text key " + std::string(key));
  out = v.Scalar();
  return {};
}

// Only the spellings listed match: "yEs" is refused, and so is a quoted 'yes', which is text and
// not a boolean.
Status decodeBool(const YAML::Node& v, std::string_view key, bool& out) {
  if (v.IsScalar() && isPlain(v)) {
    static const char* const kTrue[] = {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
    static const char* const kFalse[] = {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
    for (const char* w : kTrue) {
      if (v.Scalar() == w) return (out = true, Status{});
    }
    for (const char* w : kFalse) {
      if (v.Scalar() == w) return (out = false, Status{});
    }
  }
  std::string shown = v.IsScalar() ? text::Quote(v.Scalar()) : (v.IsMap() ? "a mapping" : "a sequence");
  return decodeError(v, "cannot decode " + shown + " as a boolean for " + std::string(key));
}

// A YAML integer: optional sign, then decimal digits, or 0x / 0o / 0b and digits of that base.
bool parseYAMLInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size test demands something after the prefix; a bare "0x" stays decimal and fails at the
  // x. A leading zero alone does not mean octal: "010" is 10.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  // The magnitude is unsigned so that 2^63, needed for the smallest int64_t, fits. It also makes
  // from_chars refuse a second sign, as in "+-5".
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  // from_chars stops at the first foreign character without an error, so the end check is what
  // refuses "1.5". A magnitude beyond 64 bits shows in ec.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) {
    if (mag > uint64_t{1} << 63) return false;
    // Unsigned subtraction wraps: a magnitude of 5 becomes 2^64 - 5, which converts to -5.
    // Negating a signed value instead would overflow for 2^63.
    out = static_cast<int64_t>(0 - mag);
  } else {
    if (mag > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(mag);
  }
  return true;
}

Status decodeInt(const YAML::Node& v, std::string_view key, int64_t& out) {
  if (v.IsScalar() && isPlain(v) && parseYAMLInt(v.Scalar(), out)) return {};
  std::string shown = v.IsScalar() ? text::Quote(v.Scalar()) : (v.IsMap() ? "a mapping" : "a sequence");
  return decodeError(v, "cannot decode " + shown + " as a 64-bit integer for " + std::string(key));
}

// One text, or a sequence of texts.
Status decodeTexts(const YAML::Node& v, std::string_view key, std::vector<std::string>& out) {
  out.clear();
  if (v.IsScalar()) return decodeText(v, key, out.emplace_back());
  if (!v.IsSequence()) return decodeError(v, "cannot decode a mapping into the list key " + std::string(key));
  for (const YAML::Node& item : v) {
    if (!item.IsScalar()) return decodeError(item, "cannot decode a " + std::string(item.IsMap() ? "mapping" : "sequence") +
                                                      " into an item of " + std::string(key));
    out.push_back(item.Scalar());
  }
  return {};
}

// Decodes a key's value into one member with the decoder of its kind.
template <auto Decode, auto Member>
Status member(const YAML::Node& v, std::string_view key, yamlConfig& c) {
  return Decode(v, key, c.*Member);
}

// Every key the file may hold and how its value is decoded; any other key is unknown.
using fieldDecoder = Status (*)(const YAML::Node&, std::string_view, yamlConfig&);
const fieldDecoder* fieldFor(std::string_view key) {
  static const std::pair<std::string_view, fieldDecoder> kFields[] = {
      {"api_url", &member<&decodeText, &yamlConfig::APIURL>},
      {"api_key", &member<&decodeText, &yamlConfig::APIKey>},
      {"listen", &member<&decodeText, &yamlConfig::Listen>},
      {"cache_ttl", &member<&decodeText, &yamlConfig::CacheTTL>},
      {"cache_path", &member<&decodeText, &yamlConfig::CachePath>},
      {"log_level", &member<&decodeText, &yamlConfig::LogLevel>},
      {"reject_message", &member<&decodeText, &yamlConfig::RejectMessage>},
      {"http_enabled", &member<&decodeBool, &yamlConfig::HTTPEnabled>},
      {"http_listen", &member<&decodeText, &yamlConfig::HTTPListen>},
      {"dnsbl_enabled", &member<&decodeBool, &yamlConfig::DNSBLEnabled>},
      {"dnsbl_zone", &member<&decodeText, &yamlConfig::DNSBLZone>},
      {"reporting_enabled", &member<&decodeBool, &yamlConfig::ReportingEnabled>},
      {"queue_size", &member<&decodeInt, &yamlConfig::QueueSize>},
      {"policy_connections", &member<&decodeInt, &yamlConfig::PolicyConnections>},
      {"dnsbl_listed", &member<&decodeTexts, &yamlConfig::DNSBLListed>},
      {"log_decisions", &member<&decodeBool, &yamlConfig::LogDecisions>},
      {"redis_url", &member<&decodeText, &yamlConfig::RedisURL>},
      {"redis_sentinels", &member<&decodeText, &yamlConfig::RedisSentinels>},
      {"redis_master", &member<&decodeText, &yamlConfig::RedisMaster>},
      {"redis_password_file", &member<&decodeText, &yamlConfig::RedisPasswordFile>},
      {"redis_tls_ca_file", &member<&decodeText, &yamlConfig::RedisTLSCAFile>},
      {"redis_key_file", &member<&decodeText, &yamlConfig::RedisKeyFile>},
      {"redis_timeout", &member<&decodeText, &yamlConfig::RedisTimeout>},
      {"redis_prefix", &member<&decodeText, &yamlConfig::RedisPrefix>},
      {"redis_read_only", &member<&decodeBool, &yamlConfig::RedisReadOnly>},
      {"api_max_connections", &member<&decodeInt, &yamlConfig::APIMaxConnections>},
      {"api_ca_file", &member<&decodeText, &yamlConfig::APICAFile>},
  };
  for (const auto& [name, decode] : kFields)
    if (name == key) return &decode;
  return nullptr;
}

Status decodeInto(const YAML::Node& root, yamlConfig& c) {
  if (root.IsNull()) return {};  // empty file or comments only
  if (!root.IsMap()) return decodeError(root, "the document is not a mapping");
  std::map<std::string, int> seen;  // key -> line of first occurrence
  for (auto it = root.begin(); it != root.end(); ++it) {
    YAML::Node k = it->first;  // the iterator hands out temporaries: copy
    YAML::Node v = it->second;
    if (!k.IsScalar()) continue;
    const std::string& key = k.Scalar();
    auto [pos, fresh] = seen.emplace(key, lineOf(k));
    if (!fresh) {
      return decodeError(k, "mapping key " + text::Quote(key) + " already defined at line " + std::to_string(pos->second));
    }
    const auto* field = fieldFor(key);
    if (field == nullptr) {
      c.UnknownKeys.push_back(key);
      continue;
    }
    if (v.IsNull()) continue;  // null keeps the default
    if (Status st = (*field)(v, key, c); !st) return st;
  }
  return {};
}

// The whole of the file at path, at most maxSize bytes; else the errno of what failed (EFBIG for
// a larger file).
expected<std::string, int> readWhole(const std::string& path, size_t maxSize) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected<int>(errno);
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    int err = n < 0 ? errno : data.size() + static_cast<size_t>(n) > maxSize ? EFBIG : 0;
    if (err != 0) {
      ::close(fd);
      return unexpected<int>(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// A small file read whole (a password, a secret), at most 1 MiB.
StatusOr<std::string> readSmallFile(const std::string& path) {
  auto data = readWhole(path, kMaxFileSize);
  if (!data) return Fail(data.error() == EFBIG ? std::string("file larger than 1 MiB") : ErrnoText(data.error()));
  return std::move(*data);
}

Status invalid(std::string_view key, const std::string& shown, const Error& why) {
  return Fail(Wrap("invalid " + std::string(key) + " " + text::Quote(shown), why));
}
// For redis_url, whose text is never shown: it may hold a password.
Status invalidURL(const Error& why) { return Fail(Wrap("invalid redis_url", why)); }

// The redis_* keys: their values checked, and the files of a configured shared level read.
Status decodeRedis(yamlConfig& yc, Config& c) {
  auto timeout = ParseDuration(yc.RedisTimeout);
  if (!timeout) return invalid("redis_timeout", yc.RedisTimeout, timeout.error());
  // One operation runs inside a check, which has three seconds in all.
  if (timeout->count() <= 0 || *timeout > std::chrono::seconds(3))
    return invalid("redis_timeout", yc.RedisTimeout, Error("must be greater than zero and at most 3s"));
  c.RedisTimeout = *timeout;

  // Several fleets may share one Redis under prefixes of their own; a brace would make a key's
  // hash tag something other than its indicator's.
  if (yc.RedisPrefix.empty() || yc.RedisPrefix.find_first_of(" {}") != std::string::npos ||
      std::any_of(yc.RedisPrefix.begin(), yc.RedisPrefix.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; }))
    return invalid("redis_prefix", yc.RedisPrefix, Error("must be a non-empty text without spaces, braces or control characters"));
  c.RedisPrefix = std::move(yc.RedisPrefix);

  if (yc.RedisMaster.empty() ||
      std::any_of(yc.RedisMaster.begin(), yc.RedisMaster.end(), [](unsigned char ch) { return ch <= 0x20 || ch == 0x7f; }))
    return invalid("redis_master", yc.RedisMaster, Error("must be a non-empty name without spaces"));
  c.RedisMaster = std::move(yc.RedisMaster);
  c.RedisReadOnly = yc.RedisReadOnly;

  if (!yc.RedisSentinels.empty()) {
    auto s = redis::ParseSentinels(yc.RedisSentinels);
    if (!s) return invalid("redis_sentinels", yc.RedisSentinels, s.error());
    c.RedisSentinels = std::move(*s);
  }
  c.RedisURL = std::move(yc.RedisURL);
  if (!c.RedisURL.empty()) {
    // The URL is never shown: it may hold a password.
    auto e = redis::ParseURL(c.RedisURL);
    if (!e) return invalidURL(e.error());
    c.RedisEndpoint = std::move(*e);
  }
  const redis::Endpoint& e = c.RedisEndpoint;
  if (!c.RedisSentinels.empty() && e.scheme == redis::Endpoint::Scheme::kUnix)
    return invalidURL(Error("a unix socket cannot be combined with redis_sentinels"));
  if (!c.RedisURL.empty() && c.RedisSentinels.empty() && e.scheme != redis::Endpoint::Scheme::kUnix && e.address.host.empty())
    return invalidURL(Error("names no host (only redis_sentinels may leave it out)"));

  c.RedisPasswordFile = std::move(yc.RedisPasswordFile);
  c.RedisTLSCAFile = std::move(yc.RedisTLSCAFile);
  c.RedisKeyFile = std::move(yc.RedisKeyFile);
  if (!c.SharedLevel()) return {};

  if (!c.RedisPasswordFile.empty()) {
    auto data = readSmallFile(c.RedisPasswordFile);
    if (!data) return invalid("redis_password_file", c.RedisPasswordFile, data.error());
    std::string_view first(*data);
    first = first.substr(0, first.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    if (first.empty()) return invalid("redis_password_file", c.RedisPasswordFile, Error("the first line is empty"));
    if (!e.password.empty())
      return invalid("redis_password_file", c.RedisPasswordFile, Error("redis_url holds a password too; give it in one place"));
    c.RedisEndpoint.password = std::string(first);
  }
  if (!c.RedisTLSCAFile.empty()) {
    if (!e.TLS()) return invalid("redis_tls_ca_file", c.RedisTLSCAFile, Error("needs a rediss:// redis_url"));
    auto data = readSmallFile(c.RedisTLSCAFile);
    if (!data) return invalid("redis_tls_ca_file", c.RedisTLSCAFile, data.error());
    if (data->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return invalid("redis_tls_ca_file", c.RedisTLSCAFile, Error("holds no PEM certificate"));
  }
  if (!c.RedisKeyFile.empty()) {
    auto data = readSmallFile(c.RedisKeyFile);
    if (!data) return invalid("redis_key_file", c.RedisKeyFile, data.error());
    if (data->size() < kMinFleetKeyBytes)
      return invalid("redis_key_file", c.RedisKeyFile,
                     Errorf("holds {} bytes; the fleet secret needs at least {}", data->size(), kMinFleetKeyBytes));
    c.RedisKey = std::move(*data);
  }
  return {};
}

// The CA file must be usable now: a start that cannot trust the service would fail every lookup
// quietly, one log line at a time. Looked at for a certificate, not parsed: the TLS library reads
// it for each connection.
Status checkCAFile(const std::string& path) {
  auto invalid = [&](Error why) { return Fail(Wrap("invalid api_ca_file " + text::Quote(path), std::move(why))); };
  auto data = readWhole(path, kMaxCAFileSize);
  if (!data) return invalid(Error(data.error() == EFBIG ? "file larger than 16 MiB" : ErrnoText(data.error())));
  if (data->find("-----BEGIN CERTIFICATE-----") == std::string::npos &&
      data->find("-----BEGIN TRUSTED CERTIFICATE-----") == std::string::npos)
    return invalid(Error("no PEM certificate in it"));
  return {};
}

}  // namespace

std::string DefaultRejectMessage() {
  return "550 Message rejected: sender listed in " + std::string(kServiceLabel) + " (phishing)";
}

StatusOr<Config> Decode(std::string_view text, const std::string& path) {
  yamlConfig yc;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (Status st = decodeInto(root, yc); !st) return Fail(Wrap("parsing config " + path, st.error()));
  } catch (const YAML::Exception& e) {
    return Fail(Wrap("parsing config " + path,
                     Error("yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
                           std::to_string(e.mark.column + 1) + ": " + e.msg)));
  } catch (const std::exception& e) {
    return Fail(Wrap("parsing config " + path, Error(std::string("yaml: ") + e.what())));
  }

  auto ttl = ParseDuration(yc.CacheTTL);
  if (!ttl) return Fail(Wrap("invalid cache_ttl " + text::Quote(yc.CacheTTL), ttl.error()));
  // The cache sweeps with this period, so it has to be positive.
  if (ttl->count() <= 0) return Fail(Wrap("invalid cache_ttl " + text::Quote(yc.CacheTTL), Error("must be greater than zero")));

  // Unlike queue_size, 0 or less is refused rather than replaced by the default: the operator
  // chose a number to size the service against Postfix, and a wrong one must not go unseen.
  if (yc.PolicyConnections <= 0)
    return Fail(Wrap("invalid policy_connections " + std::to_string(yc.PolicyConnections), Error("must be greater than zero")));

  if (yc.APIMaxConnections <= 0)
    return Fail(Wrap("invalid api_max_connections " + std::to_string(yc.APIMaxConnections), Error("must be greater than zero")));

  if (yc.DNSBLListed.empty()) return Fail(Error("invalid dnsbl_listed: names no address"));
  std::vector<urlutil::IPv4Range> listed;
  for (const std::string& item : yc.DNSBLListed) {
    auto r = urlutil::ParseIPv4Range(item);
    if (!r) return Fail(Error("invalid dnsbl_listed " + text::Quote(item) + ": not an IPv4 address or range"));
    listed.push_back(*r);
  }

  if (!yc.APICAFile.empty()) {
    if (Status st = checkCAFile(yc.APICAFile); !st) return Fail(st.error());
  }

  Config c;
  c.APIURL = std::move(yc.APIURL);
  c.APIKey = std::move(yc.APIKey);
  c.Listen = std::move(yc.Listen);
  c.CacheTTL = *ttl;
  c.CachePath = std::move(yc.CachePath);
  c.LogLevel = std::move(yc.LogLevel);
  c.RejectMessage = std::move(yc.RejectMessage);
  c.HTTPEnabled = yc.HTTPEnabled;
  c.HTTPListen = std::move(yc.HTTPListen);
  c.DNSBLEnabled = yc.DNSBLEnabled;
  c.DNSBLZone = std::move(yc.DNSBLZone);
  c.ReportingEnabled = yc.ReportingEnabled;
  c.QueueSize = yc.QueueSize > 0 ? yc.QueueSize : 1000;
  c.PolicyConnections = yc.PolicyConnections;
  c.DNSBLListed = std::move(listed);
  c.LogDecisions = yc.LogDecisions;
  c.APIMaxConnections = yc.APIMaxConnections;
  c.APICAFile = std::move(yc.APICAFile);
  c.UnknownKeys = std::move(yc.UnknownKeys);
  if (Status st = decodeRedis(yc, c); !st) return Fail(st.error());
  return c;
}

StatusOr<Config> Load(const std::string& pathArg) {
  std::string path = pathArg.empty() ? std::string(kDefaultPath) : pathArg;
  auto data = readWhole(path, kMaxFileSize);
  if (!data && data.error() == ENOENT) return Decode("", path);  // no file: the defaults
  if (!data)
    return Fail(Wrap("reading config " + path,
                     Error(data.error() == EFBIG ? "file larger than 1 MiB" : ErrnoText(data.error()))));
  return Decode(*data, path);
}

}  // namespace korvo::config
