// Fleet-wide forget: the tool's delete and append, and the agents' follower of the stream.
#include "fleet/forget.h"


#include <boost/asio/redirect_error.hpp>

#include <vector>

#include "base/log.h"
#include "cache/cache.h"
#include "net/loop.h"
#include "net/one_shot.h"
#include "redis/errors.h"

namespace korvo::fleet {
namespace {

using redis::Reply;

// The reply as a status: the call's error, or the server's error reply.
Status replied(const StatusOr<Reply>& r) {
  if (!r) return Fail(r.error());
  if (r->IsError()) return Fail(Error(r->str));
  return {};
}

constexpr int kBatch = 100;

bool clientsToTell(const Error& e) {
  return e.Is(redis::ErrUnavailable()) || e.Is(redis::ErrBreakerOpen()) || e.Is(redis::ErrTimeout()) ||
         e.Is(redis::ErrConnectionLost()) || e.Is(redis::ErrBusy());
}

}  // namespace

net::awaitable<Status> ForgetEverywhere(redis::Caller& redis, const KeyScheme& keys, std::string_view lookupKey,
                                        Deadline deadline) {
  // (The lists are named: g++ 12 cannot keep a braced list's array alive across co_await.)
  std::vector<std::string> del{std::string("DEL"), keys.VerdictKey(lookupKey)};
  if (Status st = replied(co_await redis.Call(std::move(del), deadline)); !st) co_return st;
  std::vector<std::string> add{std::string("XADD"), keys.ForgetStream(), std::string("MAXLEN"), std::string("~"),
                               std::to_string(kForgetStreamLength), std::string("*"), std::string("k"),
                               keys.SealForget(lookupKey)};
  co_return replied(co_await redis.Call(std::move(add), deadline));
}

ForgetFollower::ForgetFollower(redis::Caller& redis, const KeyScheme& keys, cache::Cache& c, ForgetOptions opts)
    : redis_(redis), keys_(keys), cache_(c), opts_(std::move(opts)) {
  cache::WallTime now = opts_.Now ? opts_.Now()
                                  : std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  auto from = std::chrono::duration_cast<std::chrono::milliseconds>((now - opts_.TTL).time_since_epoch()).count();
  lastId_ = std::to_string(std::max<int64_t>(from, 0)) + "-0";
}

ForgetFollower::~ForgetFollower() { Stop(); }

net::awaitable<StatusOr<size_t>> ForgetFollower::Poll() {
  size_t dropped = 0;
  for (;;) {
    std::vector<std::string> range{std::string("XRANGE"), keys_.ForgetStream(), "(" + lastId_, std::string("+"),
                                   std::string("COUNT"), std::to_string(kBatch)};
    auto r = co_await redis_.Call(std::move(range), Deadline::After(opts_.Timeout));
    if (Status st = replied(r); !st) co_return Fail(Wrap("reading the forget stream", st.error()));
    if (r->kind != Reply::Kind::kArray) co_return Fail(Error("reading the forget stream: not a list of entries"));
    std::vector<std::string> doomed;
    for (const Reply& e : r->elements) {
      // [id, [field, value, ...]]
      if (e.kind != Reply::Kind::kArray || e.elements.size() != 2 || e.elements[0].kind != Reply::Kind::kString ||
          e.elements[1].kind != Reply::Kind::kArray) {
        co_return Fail(Error("reading the forget stream: not a list of entries"));
      }
      lastId_ = e.elements[0].str;
      const auto& fields = e.elements[1].elements;
      for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        if (fields[i].str != "k") continue;
        if (auto key = keys_.UnsealForget(fields[i + 1].str)) doomed.push_back(std::move(*key));
      }
    }
    if (!doomed.empty()) {
      auto done = std::make_shared<net::OneShot<std::vector<Status>>>();
      size_t n = doomed.size();
      cache_.DeleteAllAsync(std::move(doomed), [done](std::vector<Status> st) { done->Set(std::move(st)); });
      for (const Status& st : co_await done->Wait()) {
        if (!st) co_return Fail(Wrap("dropping a forgotten verdict", st.error()));
      }
      dropped += n;
    }
    if (r->elements.size() < static_cast<size_t>(kBatch)) co_return dropped;
  }
}

void ForgetFollower::Start(net::asio::any_io_executor ex) {
  if (started_) return;
  started_ = true;
  timer_ = std::make_unique<net::asio::steady_timer>(ex);
  net::asio::co_spawn(ex, run(), [this](std::exception_ptr) { ended_.set_value(); });
}

net::awaitable<void> ForgetFollower::run() {
  bool failing = false;
  while (!stopping_) {
    auto r = co_await Poll();
    // A Redis that cannot be reached, does not answer or is skipped by the breaker is the
    // client's to tell (it logs each such change once); what this line tells is a stream that
    // cannot be read while Redis answers.
    if (!r && clientsToTell(r.error())) r = size_t{0};
    if (!r && !failing) LogWarnf("fleet: {}; trying again every {} ms", r.error(),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(opts_.Every).count());
    if (r && failing) Logf("fleet: reading the forget stream again");
    failing = !r;
    if (stopping_) break;
    timer_->expires_after(opts_.Every);
    boost::system::error_code ec;
    co_await timer_->async_wait(net::asio::redirect_error(net::use_awaitable, ec));
  }
}

void ForgetFollower::Stop() {
  if (!started_ || stopping_.exchange(true)) return;
  net::Loop::AssertOffIOThread("ForgetFollower::Stop");
  net::asio::post(timer_->get_executor(), [this] { timer_->cancel(); });
  ended_.get_future().wait();
}

}  // namespace korvo::fleet
