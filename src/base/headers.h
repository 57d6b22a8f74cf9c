// An HTTP header field as a name and a value, and the ordered list of them: the one shape in which
// the HTTP client, the reporter, the metrics handler and the HTTP service's answers pass headers;
// and the reason phrase of a status code, for whoever writes a status line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvo {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// The reason phrase of an HTTP status code ("Not Found"); "Status" for one this program never
// sends.
constexpr std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace korvo
