// The wire format of Redis (RESP2), and the only use the agent makes of hiredis: its encoder
// (redisFormatCommandArgv) turns a command into bytes, its parser (redisReader) turns bytes into
// Replies. Nothing of hiredis touches a socket, a clock or a name.
//
// Why the parser is safe to feed whatever a server (or something pretending to be one) sends:
//   - the reply objects are built by our functions, which refuse an array of more than
//     kMaxReplyNodes elements and a reply of more than kMaxReplyNodes values in all, before
//     anything is allocated for them (hiredis 0.14 itself trusts an array's announced size);
//   - the bytes of one reply are bounded (kMaxReplyBytes): hiredis keeps what it has not parsed
//     yet, and a bulk string announcing gigabytes would otherwise grow that buffer for good;
//   - nesting is bounded by hiredis (7 levels), and anything malformed is a protocol error.
// Any of these ends the reader for good: the connection that fed it must close, since nothing
// after a bad byte can be matched to a request any more.
//
// Thread safety: a ReplyReader belongs to one connection, on one thread. Encode is pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "redis/reply.h"

struct redisReader;

namespace korvo::redis {

inline constexpr size_t kMaxReplyBytes = size_t{4} << 20;
inline constexpr size_t kMaxReplyNodes = size_t{1} << 16;

// Appends the command (its arguments, binary-safe; at least one) as a RESP array of bulk strings.
void AppendCommand(std::string& out, const std::vector<std::string>& argv);

class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Hands over bytes read from the connection. Fails when the reply being read grows past
  // kMaxReplyBytes, or the reader has failed before.
  Status Feed(std::string_view bytes);
  // The next complete reply, or nullopt until more bytes come. An error is for good (see above).
  StatusOr<std::optional<Reply>> Next();

 private:
  friend struct ReplyBuilder;
  redisReader* r_;
  size_t sinceReply_ = 0;  // bytes fed since the last complete reply
  size_t nodes_ = 0;       // values of the reply being read
  bool tooLarge_ = false;
  std::optional<Error> failed_;
};

}  // namespace korvo::redis
