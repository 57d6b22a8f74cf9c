// The two scripts the shared level runs in Redis, each one atomic step, and how they are called:
// by their SHA-1 (EVALSHA), falling back to sending the script itself (EVAL) when the server does
// not have it yet (NOSCRIPT: a restarted or newly promoted server, or a client that did not load
// it at connect).
//
// The lookup, KEYS = {verdict, lock}, ARGV = {token, lock time in ms, "0" when read-only}:
//   {1, value}  the shared verdict
//   {2}         none: this host asks the service, holding the lock under token (read-only: no
//               lock was taken)
//   {3}         none, and another host holds the lock: it is asking
// The finish, KEYS = {verdict, lock}, ARGV = {value or "", time to live in ms, token or ""}:
// stores the value for that long when one is given, and deletes the lock when it still holds
// token (a lock that expired and was taken by another host is left alone).
#pragma once

#include <string>
#include <vector>

#include "base/deadline.h"
#include "net/asio.h"
#include "redis/reply.h"

namespace korvo::fleet {

struct Script {
  std::string text;
  std::string sha1;  // lower-case hex
};

const Script& LookupScript();
const Script& FinishScript();

// Runs script with keys and args under deadline: the reply, an error reply of the server as a
// Reply of kind kError, or the call's error.
net::awaitable<StatusOr<redis::Reply>> Eval(redis::Caller& redis, const Script& script, std::vector<std::string> keys,
                                            std::vector<std::string> args, Deadline deadline);

}  // namespace korvo::fleet
