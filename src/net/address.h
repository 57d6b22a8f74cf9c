// Addresses as the agent's configuration writes them: the listen text of the policy service,
// host and port pairs, and IP address literals in URLs. One place for the rules, shared by the
// policy service, the HTTP check service and the HTTP client.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace korvo::net {

// The policy service's listen text split into a network ("unix" or "tcp") and an address:
// "unix://PATH" and "tcp://HOST:PORT" by their (case-sensitive) prefixes, then any text holding a
// "/" as a Unix socket path, else host and port. Never fails.
std::pair<std::string, std::string> ParseListenAddr(std::string_view listen);

// "host:port", "[v6host]:port" or ":port" (an empty host) split into host (without brackets) and
// port. The port is not checked here. Errors: "missing ']' in address", "missing port in
// address", "too many colons in address".
StatusOr<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

// As SplitHostPort, for an address to listen on: the port must be there, and be a service name
// or a number that fits in 16 bits (a resolver would take a larger one modulo 65536 and listen on
// a port nobody configured). Further errors: "missing port in address" for an empty port,
// "invalid port".
StatusOr<std::pair<std::string, std::string>> SplitListenHostPort(std::string_view addr);

// True when host (as in a URL: an IPv6 address in brackets, with an optional zone) is an IP
// address and needs no name lookup.
bool IsAddressLiteral(std::string_view host);

}  // namespace korvo::net
