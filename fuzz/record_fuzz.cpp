// Arbitrary bytes as a cached record: decoded or refused, never a crash. Records in the written
// form are read by a shortcut, which must read exactly what the full parser reads: the same text
// after a leading space (still valid JSON, but not the written form) goes the long way. A decoded
// record, written again, reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cache/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using korvo::cache::DecodeResult;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto shortcut = DecodeResult(in);
  auto full = DecodeResult(" " + std::string(in));
  if (shortcut.has_value() != full.has_value()) __builtin_trap();
  if (!shortcut) return 0;
  if (!(*shortcut == *full)) __builtin_trap();
  auto again = DecodeResult(korvo::cache::EncodeResult(*shortcut));
  if (!again || !(*again == *shortcut)) __builtin_trap();
  return 0;
}
