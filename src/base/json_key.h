// Matching of JSON object keys to field names without regard to case, as the agent's decoders do
// for every document they read (service answers, cached records, HTTP requests).
#pragma once

#include <string_view>

namespace korvo::json {

// True when key equals name under simple case folding. name must be ASCII; besides ASCII letters
// in either case, the Kelvin sign U+212A matches 'k' and the long s U+017F matches 's', the two
// non-ASCII letters that fold to an ASCII one.
bool KeyMatches(std::string_view key, std::string_view name);

}  // namespace korvo::json
