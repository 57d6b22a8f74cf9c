// Arbitrary bytes as a reputation service answer: a verdict or a decode error, never a crash.
// A verdict that blocks always carries a reason, and every non-empty verdict is marked as known
// to the service.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "checker/api_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = korvo::checker::decodeLookupAnswer(body);
  if (!r) return 0;
  if (r->Malicious != r->Listed) __builtin_trap();
  if (r->Malicious && r->Reason.empty()) __builtin_trap();
  if (!(*r == korvo::checker::LookupResult{}) && !r->AlreadyKnown) __builtin_trap();
  return 0;
}
