// Arbitrary bytes as what a Redis server sends on one pipelined connection: parsed by the codec
// and matched to waiting requests in order, never a crash, never a reply handed to a request that
// gave up, and once the bytes went wrong the connection's reader stays failed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "redis/pipeline.h"

using namespace korvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: how much each read hands over (0: all at once). Second byte: how many requests
  // wait (low bits), which of them gave up (every third, every other, none), and whether the
  // connection is a subscription that takes replies nobody waits for.
  size_t chunk = data[0] == 0 ? SIZE_MAX : data[0];
  size_t waiting = data[1] & 0x1f;
  int abandonEvery = (data[1] >> 5) & 0x3;
  bool subscription = data[1] & 0x80;
  std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);

  redis::asio::io_context io;
  redis::Pipeline p;
  std::vector<std::shared_ptr<redis::Pending>> reqs;
  for (size_t i = 0; i < waiting; ++i) {
    reqs.push_back(std::make_shared<redis::Pending>(io.get_executor()));
    reqs.back()->abandoned = abandonEvery != 0 && i % (abandonEvery + 1) == 0;
    p.Push(reqs.back());
  }
  size_t pushed = 0, answered = 0, dropped = 0;
  redis::Pipeline::PushFn onPush;
  if (subscription) onPush = [&](redis::Reply) { ++pushed; };
  bool failed = false;
  for (size_t pos = 0; pos < in.size() && !failed; pos += chunk) {
    auto fed = p.Feed(in.substr(pos, std::min(chunk, in.size() - pos)), onPush);
    if (!fed) {
      failed = true;
      if (p.Feed("+OK\r\n", onPush)) __builtin_trap();  // a failed reader never recovers
      p.FailAll(Error("closed"));
      break;
    }
    answered += fed->answered;
    dropped += fed->dropped;
  }
  if (answered + dropped + p.InFlight() != waiting && !failed) __builtin_trap();
  if (pushed > 0 && !subscription) __builtin_trap();
  for (const auto& r : reqs) {
    if (r->abandoned && r->outcome && r->outcome->has_value()) __builtin_trap();  // a late reply went to it
  }
  return 0;
}
