// Arbitrary bytes as the configuration file: a Config or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "config/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = korvo::config::Decode(text, "fuzz.yml");
  if (c && c->CacheTTL.count() <= 0) __builtin_trap();  // Decode promises a positive ttl
  (void)korvo::config::ParseDuration(text);
  return 0;
}
