// URL normalisation: one canonical text per URL found in mail or in a check request.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo::urlutil {

// Turns raw into its canonical form or rejects it. Only http and https URLs are accepted; a text
// without "://" anywhere is taken to be https. The canonical form has the scheme and the host
// (with its port) in lower case, the path decoded twice and without trailing "/", the query
// exactly as received, and user information and fragment re-encoded where their syntax needs it.
//
// Errors: "empty URL"; "parse URL: <parser error>" (the parser error is the cause);
// "no host in URL %q"; "url must use http or https scheme, got %q". Stateless and thread-safe.
StatusOr<std::string> Normalize(std::string_view raw);

// The pieces of a URL reference in the generic syntax, as the normaliser's parser sees them.
// Path, user name, password and fragment are percent-decoded; the query is kept as written.
struct ParsedURL {
  std::string scheme;  // lower case; empty when the text has none
  bool hasAuthority = false;
  bool hasUser = false;
  bool hasPassword = false;
  std::string user, password;
  std::string host;  // host and port, decoded, brackets of an IPv6 literal kept
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;
};

// Parses text as a URL reference. Rejects control characters anywhere, characters not allowed in
// the user information or the host, a non-numeric port, a bracketed host that is not an IPv6
// address, and a "%" without two hexadecimal digits in the path, the host or the fragment.
StatusOr<ParsedURL> ParseURL(std::string_view text);

// The host of a host-and-port text: without the port and without the brackets of an IPv6 literal.
std::string_view Hostname(std::string_view hostport);

}  // namespace korvo::urlutil
