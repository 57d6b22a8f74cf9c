// What the agent's HTTP clients share: the origin of a URL (so a credential header never follows
// a redirect to another scheme, host or port), a URL fit for the log, and the check that a
// header value cannot forge further headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvo::net {

struct Origin {
  std::string scheme, host, port;  // lower case; the port filled in from the scheme when absent
  bool operator==(const Origin&) const = default;
};

// The origin of url as libcurl will connect to it; none when libcurl cannot parse it.
std::optional<Origin> OriginOf(const std::string& url);

// url with the password of its user information replaced by "***" ("http://user:***@host/"),
// for log lines and error messages; the user name stays. Without a password url comes back
// unchanged.
std::string Redacted(std::string_view url);

// False when value holds a line break or another control character (tab excepted).
bool ValidHeaderValue(std::string_view value);

// Makes sure libcurl's global state is set up, once per process, before any handle is made; from
// then on SIGPIPE is ignored by the process.
void GlobalInit();

}  // namespace korvo::net
