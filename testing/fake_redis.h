// A stand-in for the Redis client: answers each call from a function the test gives and keeps
// every command it was sent. Header only.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "redis/reply.h"

namespace korvo::testing {

class FakeRedis : public redis::Caller {
 public:
  using Answer = std::function<StatusOr<redis::Reply>(const std::vector<std::string>& argv)>;
  explicit FakeRedis(Answer answer) : answer_(std::move(answer)) {}

  net::awaitable<StatusOr<redis::Reply>> Call(std::vector<std::string> argv, Deadline) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(argv);
    }
    co_return answer_(argv);
  }

  std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Replies as the scripts give them.
  static redis::Reply Int(int64_t v) { return redis::Reply{.kind = redis::Reply::Kind::kInteger, .str = {}, .integer = v, .elements = {}}; }
  static redis::Reply Str(std::string s) { return redis::Reply{.kind = redis::Reply::Kind::kString, .str = std::move(s), .integer = 0, .elements = {}}; }
  static redis::Reply Err(std::string s) { return redis::Reply{.kind = redis::Reply::Kind::kError, .str = std::move(s), .integer = 0, .elements = {}}; }
  static redis::Reply Array(std::vector<redis::Reply> e) {
    return redis::Reply{.kind = redis::Reply::Kind::kArray, .str = {}, .integer = 0, .elements = std::move(e)};
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
};

// Runs a on io in the calling thread until io has no work left (tasks a spawned on io included).
template <class T>
T RunOn(net::asio::io_context& io, net::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr failed;
  net::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) failed = e;
    else out.emplace(std::move(v));
  });
  io.restart();
  io.run();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

}  // namespace korvo::testing
