// Host names resolved for libcurl ahead of a request, bounded by the request's deadline.
//
// libcurl resolves on a helper thread and, when the transfer's time limit fires during a lookup
// the system resolver does not answer, waits for that thread (seconds past the limit) or leaves
// it running. Resolving here instead, without any thread, keeps a request within its deadline
// whatever DNS does, and nothing is left behind when it gives up.
#pragma once

#include <ares.h>

#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/error.h"

namespace korvo::httpclient {

// Drives the c-ares channel ch (its sockets and its own time-outs and retries) until done, set by
// a query's callback, is true; false when the deadline passes first, with the queries still open.
// The agent's one event loop for c-ares: the reputation client's host lookups and the DNSBL.
bool RunAres(ares_channel ch, const bool& done, Deadline deadline);

// True when host (as in a URL, IPv6 in brackets) is an IP address and needs no lookup.
bool IsAddressLiteral(std::string_view host);

// Resolves the name host through the system's resolver configuration (hosts file, then DNS) and
// returns the entry libcurl's resolve list takes for it: "host:port:addr[,addr...]". Answers are
// kept for 60 seconds, as libcurl keeps its own. Thread-safe.
//
// Errors: ErrDeadlineExceeded is in the chain when the deadline passed first ("Resolving timed
// out after N milliseconds"); any other error means the resolver had no usable answer
// ("Could not resolve host: <host>").
Result<std::string> ResolveForCurl(std::string_view host, long port, Deadline deadline);

}  // namespace korvo::httpclient
