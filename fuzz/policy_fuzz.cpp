// Arbitrary bytes as what a policy client sends on one connection: lines are read within their
// bound, requests are parsed and answered in order, never a crash. Every answer is exactly one
// "action=" line and the empty line, whatever text ends up in it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "policy/protocol.h"

using namespace korvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte's low bits set how much each read hands out, so that line ends fall on every
  // kind of boundary between reads (0 hands out as much as fits); its high bit makes every other
  // read have nothing yet, as a non-blocking socket does.
  size_t chunk = (data[0] & 0x7f) == 0 ? SIZE_MAX : (data[0] & 0x7f);
  bool stutter = data[0] & 0x80;
  bool waitNext = false;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t pos = 0;
  policy::LineReader reader;

  policy::request req;
  for (;;) {
    policy::LineReader::Status st = policy::nextRequest(reader, req);
    if (st == policy::LineReader::Status::kWait) {
      // Fed as the service feeds it from its reads; 0 bytes is the end of the stream.
      if (stutter && (waitNext = !waitNext)) continue;
      size_t take = std::min({reader.SpaceBytes(), chunk, in.size() - pos});
      std::memcpy(reader.Space(), in.data() + pos, take);
      pos += take;
      reader.Filled(take);
      continue;
    }
    if (st != policy::LineReader::Status::kLine) break;
    // A verdict made up from the request itself, so that both answers, reasons and rejection
    // texts from outside, and the report's evidence all get exercised.
    std::string_view domain = policy::extractDomain(req.sender);
    checker::Decision verdict;
    verdict.verdict.Malicious = !domain.empty() && domain.size() % 2 == 0;
    verdict.verdict.Reason = req.heloName;
    verdict.IOC = {.Type = "domain", .Value = std::string(domain), .LookupValue = std::string(domain)};
    std::string answer = policy::answerFor(verdict, req.clientName);
    if (!answer.starts_with("action=") || !answer.ends_with("\n\n") ||
        std::count(answer.begin(), answer.end(), '\n') != 2 || answer.find('\r') != std::string::npos)
      __builtin_trap();
    if (verdict.verdict.Malicious && !policy::evidenceFor(req).starts_with("Postfix policy check. Sender=")) __builtin_trap();
    req = policy::request{};
  }
  if (reader.Capacity() > policy::kMaxLineBytes) __builtin_trap();
  return 0;
}
