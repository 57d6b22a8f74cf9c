// A blocking Redis connection over hiredis's synchronous API, for tests.
#include "testing/sync_caller.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>

namespace korvo::testing {
namespace {

timeval toTimeval(std::chrono::nanoseconds d) {
  d = std::max<std::chrono::nanoseconds>(d, std::chrono::milliseconds(1));
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{.tv_sec = static_cast<time_t>(us / 1000000), .tv_usec = static_cast<suseconds_t>(us % 1000000)};
}

redis::Reply convert(const redisReply* r) {
  redis::Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING: out.kind = redis::Reply::Kind::kString; break;
    case REDIS_REPLY_STATUS: out.kind = redis::Reply::Kind::kStatus; break;
    case REDIS_REPLY_ERROR: out.kind = redis::Reply::Kind::kError; break;
    case REDIS_REPLY_INTEGER: out.kind = redis::Reply::Kind::kInteger; break;
    case REDIS_REPLY_ARRAY: out.kind = redis::Reply::Kind::kArray; break;
    default: out.kind = redis::Reply::Kind::kNil; break;
  }
  if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_ERROR) {
    out.str.assign(r->str, r->len);
  }
  out.integer = r->integer;
  for (size_t i = 0; r->type == REDIS_REPLY_ARRAY && i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
  return out;
}

redisReply* send(redisContext* ctx, const std::vector<std::string>& argv) {
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  for (const auto& a : argv) ptrs.push_back(a.data()), lens.push_back(a.size());
  return static_cast<redisReply*>(redisCommandArgv(ctx, static_cast<int>(argv.size()), ptrs.data(), lens.data()));
}

}  // namespace

StatusOr<std::unique_ptr<SyncCaller>> SyncCaller::Connect(const SyncEndpoint& where) {
  std::unique_ptr<SyncCaller> c(new SyncCaller(where));
  MutexLock lock(c->mu_);
  if (Status st = c->connect(); !st) return Fail(st.error());
  return c;
}

SyncCaller::~SyncCaller() {
  MutexLock lock(mu_);
  if (ctx_ != nullptr) redisFree(ctx_);
}

Status SyncCaller::connect() {
  if (ctx_ != nullptr) redisFree(ctx_);
  timeval tv = toTimeval(where_.ConnectTimeout);
  redisContext* ctx = where_.UnixPath.empty() ? redisConnectWithTimeout(where_.Host.c_str(), where_.Port, tv)
                                              : redisConnectUnixWithTimeout(where_.UnixPath.c_str(), tv);
  ctx_ = nullptr;
  if (ctx == nullptr) return Fail(Error("redis: out of memory"));
  auto step = [ctx](const std::vector<std::string>& argv, const char* name) -> Status {
    redisReply* r = send(ctx, argv);
    if (r == nullptr) return Fail(Error(std::string("redis: ") + name + ": " + ctx->errstr));
    std::string err = r->type == REDIS_REPLY_ERROR ? std::string(r->str, r->len) : "";
    freeReplyObject(r);
    if (!err.empty()) return Fail(Error(std::string("redis: ") + name + ": " + err));
    return {};
  };
  Status st;
  if (ctx->err != 0) st = Fail(Error("redis: connect: " + std::string(ctx->errstr)));
  if (st && !where_.Password.empty()) {
    st = where_.User.empty() ? step({"AUTH", where_.Password}, "AUTH") : step({"AUTH", where_.User, where_.Password}, "AUTH");
  }
  if (st && where_.DB != 0) st = step({"SELECT", std::to_string(where_.DB)}, "SELECT");
  if (!st) {
    redisFree(ctx);
    return st;
  }
  ctx_ = ctx;
  return {};
}

net::awaitable<StatusOr<redis::Reply>> SyncCaller::Call(std::vector<std::string> argv, Deadline deadline) {
  co_return CallNow(argv, deadline);
}

StatusOr<redis::Reply> SyncCaller::CallNow(const std::vector<std::string>& argv, Deadline deadline) {
  MutexLock lock(mu_);
  if (deadline.Expired()) return Fail(ErrDeadlineExceeded());
  if (ctx_ == nullptr) {
    if (Status st = connect(); !st) return Fail(st.error());
  }
  redisSetTimeout(ctx_, toTimeval(deadline.Remaining()));
  redisReply* r = send(ctx_, argv);
  if (r == nullptr) {
    // The connection is unusable after any failure of its own: the next call makes a new one.
    Error e = ctx_->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)
                  ? WithCause("redis: timeout", ErrDeadlineExceeded())
                  : Error("redis: " + std::string(ctx_->errstr));
    redisFree(ctx_);
    ctx_ = nullptr;
    return Fail(e);
  }
  redis::Reply out = convert(r);
  freeReplyObject(r);
  return out;
}

}  // namespace korvo::testing
