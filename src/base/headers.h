// An HTTP header field as a name and a value, and the ordered list of them: the one shape in which
// the HTTP client, the reporter, the metrics handler and the HTTP service's answers pass headers.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korvo {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

}  // namespace korvo
