// What the shared level says to Redis and hears back, independent of how the bytes travel:
// a parsed reply, and the one call the fleet's logic makes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"
#include "net/asio.h"

namespace korvo::redis {

// One RESP2 reply. An error reply is a Reply of kind kError (the server answered); a failure to
// get an answer at all (time-out, connection lost, breaker open, too many in flight) is an Error
// of the call instead.
struct Reply {
  enum class Kind { kNil, kString, kStatus, kError, kInteger, kArray };
  Kind kind = Kind::kNil;
  std::string str;        // kString, kStatus, kError
  int64_t integer = 0;    // kInteger
  std::vector<Reply> elements;  // kArray

  bool IsError() const { return kind == Kind::kError; }
};

// Runs one command (its arguments, binary-safe) and returns its reply before deadline, or an
// error saying why there is none. Implementations say in their header on which threads Call may
// run.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual net::awaitable<StatusOr<Reply>> Call(std::vector<std::string> argv, Deadline deadline) = 0;
};

}  // namespace korvo::redis
