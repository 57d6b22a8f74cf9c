// Arbitrary bytes as a URL: a canonical text or an error, never a crash. A canonical text must
// parse again and keep a host, because the check pipeline takes the host from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "urlutil/normalize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto out = korvo::urlutil::Normalize(text);
  if (!out) return 0;
  auto again = korvo::urlutil::ParseURL(*out);
  if (!again || again->host.empty()) __builtin_trap();
  if (again->scheme != "http" && again->scheme != "https") __builtin_trap();
  return 0;
}
