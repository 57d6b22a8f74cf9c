// Arbitrary bytes as an IP address text. Whatever parses must print to a text that parses back to
// the same address, must be printed the same way again, and must be an address the C library
// reads the same way.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "urlutil/ipaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto addr = korvo::urlutil::ParseIP(text);
  if (!addr) return 0;
  std::string printed = korvo::urlutil::FormatIP(*addr);
  auto back = korvo::urlutil::ParseIP(printed);
  if (!back || back->bytes != addr->bytes) __builtin_trap();
  if (korvo::urlutil::FormatIP(*back) != printed) __builtin_trap();
  if (text.find('\0') == std::string::npos) {
    unsigned char raw[16] = {};
    if (addr->is4) {
      if (inet_pton(AF_INET, text.c_str(), raw) != 1 || std::memcmp(raw, addr->bytes.data() + 12, 4) != 0)
        __builtin_trap();
    } else if (inet_pton(AF_INET6, text.c_str(), raw) != 1 || std::memcmp(raw, addr->bytes.data(), 16) != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
