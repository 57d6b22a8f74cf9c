// A Caller that blocks, for tests that drive the shared level's logic against a real
// redis-server without a loop: one connection made with hiredis's own synchronous API, each
// command sent and its reply read on the calling thread. On a loop it would hold up every
// connection of the thread while Redis answers; the agent and its tools use redis::Client.
//
// Thread safety: calls from several threads take turns on one mutex, held across the command.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/thread_safety.h"
#include "redis/reply.h"

struct redisContext;

namespace korvo::testing {

struct SyncEndpoint {
  std::string Host = "127.0.0.1";
  int Port = 6379;
  std::string UnixPath;  // when set, instead of Host and Port
  std::string User;      // with Password: AUTH user password
  std::string Password;
  int DB = 0;
  std::chrono::milliseconds ConnectTimeout{1000};
};

class SyncCaller final : public redis::Caller {
 public:
  // Connects, authenticates and selects the database. Errors say which step failed; they never
  // carry the password.
  static StatusOr<std::unique_ptr<SyncCaller>> Connect(const SyncEndpoint& where);
  ~SyncCaller() override;

  // Sends argv and waits for the reply at most until deadline (at least 1 ms). After a failure
  // of the connection itself the next call connects again.
  net::awaitable<StatusOr<redis::Reply>> Call(std::vector<std::string> argv, Deadline deadline) override;
  // The same, for callers that are no coroutine.
  StatusOr<redis::Reply> CallNow(const std::vector<std::string>& argv, Deadline deadline) EXCLUDES(mu_);

 private:
  explicit SyncCaller(SyncEndpoint where) : where_(std::move(where)) {}
  Status connect() REQUIRES(mu_);

  const SyncEndpoint where_;
  Mutex mu_;
  redisContext* ctx_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace korvo::testing
