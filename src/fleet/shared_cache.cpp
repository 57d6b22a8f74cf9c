// The shared level: one script per lookup, the age rules, publishing after the service answered.
#include "fleet/shared_cache.h"

#include <algorithm>

#include "fleet/scripts.h"
#include "metrics/fleet.h"

namespace korvo::fleet {
namespace {

using Clock = std::chrono::steady_clock;
using redis::Reply;

enum class Outcome { kHit, kMiss, kStale, kInvalid, kError, kSkipped };

}  // namespace

SharedCache::SharedCache(redis::Caller& redis, metrics::FleetMetrics* m, SharedOptions opts)
    : redis_(redis), metrics_(m), opts_(std::move(opts)), keys_(opts_.Prefix, opts_.Secret) {}

cache::WallTime SharedCache::now() const {
  if (opts_.Now) return opts_.Now();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

net::awaitable<SharedCache::Found> SharedCache::Find(std::string key, Deadline check) {
  Found f{.Shared = {}, .Key = std::move(key), .Token = {}, .Publish = false};
  auto count = [this](Outcome o) {
    if (metrics_ == nullptr) return;
    switch (o) {
      case Outcome::kHit: metrics_->sharedHit.Inc(); break;
      case Outcome::kMiss: metrics_->sharedMiss.Inc(); break;
      case Outcome::kStale: metrics_->sharedStale.Inc(); break;
      case Outcome::kInvalid: metrics_->sharedInvalid.Inc(); break;
      case Outcome::kError: metrics_->sharedError.Inc(); break;
      case Outcome::kSkipped: metrics_->sharedSkipped.Inc(); break;
    }
  };
  if (check.Expired()) {
    count(Outcome::kSkipped);
    co_return f;
  }
  const std::string vkey = keys_.VerdictKey(f.Key), lkey = keys_.LockKey(f.Key);
  const std::string token = opts_.ReadOnly ? std::string("-") : RandomToken();
  const std::string lockMs = std::to_string(opts_.LockFor.count());
  const std::string mode(1, opts_.ReadOnly ? '0' : '1');
  // Waiting for another host ends early enough to leave the service its time.
  const Clock::time_point pollUntil = std::min(Clock::now() + opts_.PollFor, check.When() - opts_.LeaveForService);
  for (;;) {
    // (The lists are named: g++ 12 cannot keep a braced list's array alive across co_await.)
    std::vector<std::string> keys{vkey, lkey}, args{token, lockMs, mode};
    auto r = co_await Eval(redis_, LookupScript(), std::move(keys), std::move(args), Deadline::After(opts_.Timeout).Min(check));
    if (!r) {
      count(opts_.NotSent && opts_.NotSent(r.error()) ? Outcome::kSkipped : Outcome::kError);
      co_return f;
    }
    const Reply& rep = *r;  // an error reply is no array, hence an error here
    if (rep.kind != Reply::Kind::kArray || rep.elements.empty() || rep.elements[0].kind != Reply::Kind::kInteger) {
      count(Outcome::kError);
      co_return f;
    }
    switch (rep.elements[0].integer) {
      case 1: {
        if (rep.elements.size() < 2 || rep.elements[1].kind != Reply::Kind::kString) break;
        // What cannot be used is replaced by what the service says.
        f.Publish = !opts_.ReadOnly;
        auto json = keys_.Unseal(vkey, rep.elements[1].str);
        auto rec = json ? cache::DecodeResult(*json) : StatusOr<cache::Result>(Fail(json.error()));
        if (!rec) {
          count(Outcome::kInvalid);
          co_return f;
        }
        const cache::WallTime t = now();
        if (!cache::IsFresh(rec->CachedAt, t, opts_.TTL) || *rec->CachedAt > t + opts_.MaxAhead) {
          count(Outcome::kStale);
          co_return f;
        }
        f.Publish = false;
        f.Shared = std::move(*rec);
        count(Outcome::kHit);
        co_return f;
      }
      case 2:
        if (!opts_.ReadOnly) f.Token = token;
        f.Publish = !opts_.ReadOnly;
        count(Outcome::kMiss);
        co_return f;
      case 3: {
        if (Clock::now() + opts_.PollEvery > pollUntil) {
          // That host has not answered in time: this one asks as well.
          f.Publish = !opts_.ReadOnly;
          count(Outcome::kMiss);
          co_return f;
        }
        net::asio::steady_timer pause(co_await net::asio::this_coro::executor, opts_.PollEvery);
        co_await pause.async_wait(net::use_awaitable);
        continue;
      }
      default:
        break;
    }
    count(Outcome::kError);  // a reply the script does not give
    co_return f;
  }
}

void SharedCache::Finish(const net::asio::any_io_executor& ex, Found found, std::optional<verdict::Fields> learned) {
  if (opts_.ReadOnly) return;
  if (!found.Publish) learned.reset();
  if (!learned && found.Token.empty()) return;
  ++pending_;
  net::asio::co_spawn(ex, finish(std::move(found), std::move(learned)), [this](std::exception_ptr) { --pending_; });
}

net::awaitable<void> SharedCache::finish(Found found, std::optional<verdict::Fields> learned) {
  const std::string vkey = keys_.VerdictKey(found.Key);
  std::string value;
  // Stamped now, the verdict has the whole time to live left; under a second it is not worth
  // sending.
  const auto px = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.TTL);
  if (learned && px >= std::chrono::seconds(1)) {
    value = keys_.Seal(vkey, cache::EncodeResult(cache::Result{.verdict = std::move(*learned), .CachedAt = now()}));
  }
  if (value.empty() && found.Token.empty()) co_return;
  // Nobody waits for this: a failure leaves the lock to expire and the next host to ask.
  std::vector<std::string> keys{vkey, keys_.LockKey(found.Key)}, args{std::move(value), std::to_string(px.count()), found.Token};
  (void)co_await Eval(redis_, FinishScript(), std::move(keys), std::move(args), Deadline::After(opts_.Timeout));
}

}  // namespace korvo::fleet
