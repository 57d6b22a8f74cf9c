// The fixed facts of this product, kept in one place.
#pragma once

#include <string_view>

namespace korvo {

// The program's version, shown by -version and in the start-up line.
inline constexpr std::string_view kVersion = "0.1.2";

// The reputation service's display name, used in verdict reasons and the default reject text.
inline constexpr std::string_view kServiceLabel = "Korvo Intel";

// The reputation service's HTTPS base URL and its DNS blocklist zone, the defaults of
// api_url and dnsbl_zone.
inline constexpr std::string_view kDefaultAPIURL = "https://api.korvo-intel.net";
inline constexpr std::string_view kDefaultDNSBLZone = "dnsbl.korvo-intel.net";

}  // namespace korvo
