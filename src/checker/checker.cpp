// The check pipeline: each indicator's verdict from the cache, the service or the DNSBL, and the pick.
#include "checker/checker.h"

#include "base/log.h"
#include "base/text.h"
#include "cache/cache.h"
#include "checker/ioc.h"
#include "fleet/shared_cache.h"
#include "metrics/fleet.h"
#include "metrics/metrics.h"
#include "net/one_shot.h"

namespace korvo::checker {
// A verdict looked up during a check, to be cached when the check ends.
struct Checker::Learned {
  std::string key;
  verdict::Fields verdict;
  // The stamp of the host that learned it, for a verdict of the shared level; none: stamped
  // when written.
  std::optional<cache::WallTime> stamp;
  // The flight this check led for key: later checks take its verdict until it is written.
  Flights::Lead lead;
};

Checker::Checker(cache::Cache& cache, APIClient& api, DNSBLClient* dnsbl, metrics::AgentMetrics& m, CheckerOptions opts)
    : cache_(cache),
      api_(api),
      dnsbl_(dnsbl),
      metrics_(m),
      checkDeadline_(opts.CheckDeadline),
      shared_(opts.Shared),
      fleetMetrics_(opts.Fleet),
      counted_(m) {}

Checker::counters::counters(metrics::AgentMetrics& m)
    : cacheHit(m.cacheLookupsTotal, {"hit"}),
      cacheMiss(m.cacheLookupsTotal, {"miss"}),
      dnsblListed(m.dnsblLookupsTotal, {"listed"}),
      dnsblClean(m.dnsblLookupsTotal, {"clean"}),
      dnsblError(m.dnsblLookupsTotal, {"error"}) {}

std::unique_ptr<Checker> New(cache::Cache& cache, APIClient& api, DNSBLClient* dnsbl, metrics::AgentMetrics& m,
                             CheckerOptions opts) {
  return std::make_unique<Checker>(cache, api, dnsbl, m, opts);
}


// The verdict a check answers with, taken from its indicators' in their order: the first
// malicious one, else the strongest with a signal (the earlier one on equal strength).
class Checker::picker {
 public:
  // True when v decides the check (it is malicious): nothing after it counts.
  bool Take(verdict::Fields&& v, const Indicator& ioc) {
    if (v.Malicious) {
      best_.verdict = std::move(v);
      best_.IOC = ioc.Entry();
      return true;
    }
    if (!HasSignal(v)) return false;
    const double strength = signalStrength(v);
    if (!have_ || strength > strength_) {
      best_.verdict = std::move(v);
      best_.IOC = ioc.Entry();
      strength_ = strength;
      have_ = true;
    }
    return false;
  }
  Decision Result() && { return std::move(best_); }

 private:
  Decision best_;
  bool have_ = false;
  double strength_ = 0;
};

std::optional<Decision> Checker::Cached(std::string_view senderDomain, std::string_view clientIP,
                                        std::span<const std::string> urls) const {
  if (!urls.empty()) return std::nullopt;
  const IndicatorList indicators(senderDomain, clientIP, {});
  const cache::WallTime now = cache_.Now();
  picker pick;
  size_t hits = 0;
  for (const Indicator& ioc : indicators) {
    cache::Result r;
    auto live = cache_.Get(KeyOf(ioc.LookupValue).View(), now, r);
    if (!live || !*live) return std::nullopt;
    ++hits;
    if (pick.Take(std::move(r.verdict), ioc)) break;
  }
  for (size_t i = 0; i < hits; ++i) counted_.cacheHit.Inc();
  return std::move(pick).Result();
}

// The coroutines past the cache hand their verdict back through out, not as a value: a waiting
// check holds every frame of its chain, and a verdict returned by value takes a slot of its own
// in the frames of both the callee and the caller (more than 10,000 checks can wait at once on a
// service that hangs).
net::awaitable<Decision> Checker::Check(std::string_view senderDomain, std::string_view clientIP,
                                        std::span<const std::string> urls) const {
  Decision d;
  co_await Check(senderDomain, clientIP, urls, d);
  co_return d;
}

net::awaitable<void> Checker::Check(std::string_view senderDomain, std::string_view clientIP,
                                    std::span<const std::string> urls, Decision& out) const {
  const Deadline deadline = Deadline::After(checkDeadline_);
  std::vector<Learned> learned;
  picker pick;
  const IndicatorList indicators(senderDomain, clientIP, urls, &invalidURLs_);
  Decision d;
  for (const Indicator& ioc : indicators) {
    const LookupKey key = KeyOf(ioc.LookupValue);
    // The common case, a verdict in the cache and nothing learned yet by this check, is answered
    // here, without a coroutine of its own.
    d = Decision{};
    const bool asked = learned.empty();
    if (!asked || !cached(key, d.verdict)) co_await checkOne(deadline, ioc, key, learned, asked, d);
    if (pick.Take(std::move(d.verdict), ioc)) break;
  }
  if (!learned.empty()) co_await storeAll(learned);
  out = std::move(pick).Result();
}

bool Checker::cached(std::string_view key, verdict::Fields& out) const {
  auto hit = cache_.Get(key);
  if (!hit || !hit->has_value()) return false;
  counted_.cacheHit.Inc();
  out = std::move((*hit)->verdict);
  return true;
}

net::awaitable<void> Checker::checkOne(Deadline deadline, const Indicator& ioc, std::string_view key,
                                       std::vector<Learned>& learned, bool cacheAsked, Decision& out) const {
  // A verdict this check learned for the same key is in the cache as soon as it is stored: the
  // verdicts learned so far are written now, and the later indicator reads it as a hit only when
  // that write succeeded; a failed write leaves nothing to hit, so the service is asked again.
  for (auto it = learned.rbegin(); it != learned.rend(); ++it) {
    if (it->key != key) continue;
    out.verdict = it->verdict;  // before the write empties learned
    if (co_await storeAll(learned, key)) {
      counted_.cacheHit.Inc();
      co_return;
    }
    out = Decision{};
    break;
  }
  if (!cacheAsked && cached(key, out.verdict)) co_return;
  counted_.cacheMiss.Inc();  // a read error counts as a miss

  // One lookup per key on this host at a time: a check that finds its key being looked up waits
  // for that verdict.
  for (;;) {
    Flights::Turn turn = flights_.Join(key);
    if (turn.lead) {
      if (fleetMetrics_ != nullptr) fleetMetrics_->flightLed.Inc();
      co_await lookUp(deadline, ioc, std::string(key), learned, std::move(turn.lead), out);
      co_return;
    }
    if (turn.ready) {
      out.verdict = std::move(*turn.ready);
    } else {
      Flights::Waited w = co_await Flights::Wait(std::move(turn.wait), deadline);
      if (w.timedOut) {
        if (fleetMetrics_ != nullptr) fleetMetrics_->flightTimedOut.Inc();
        co_return;
      }
      if (!w.value) continue;  // the leader went without a verdict: lead now
      out.verdict = std::move(*w.value);
    }
    if (fleetMetrics_ != nullptr) fleetMetrics_->flightWaited.Inc();
    co_return;
  }
}

net::awaitable<void> Checker::lookUp(Deadline deadline, const Indicator& ioc, const std::string& key,
                                     std::vector<Learned>& learned, Flights::Lead lead, Decision& out) const {
  if (shared_ != nullptr) {
    co_await lookUpShared(deadline, ioc, key, learned, std::move(lead), out);
    co_return;
  }
  std::optional<verdict::Fields> stored;
  co_await askService(deadline, ioc, key, stored, out);
  lead.Done(out.verdict);
  if (stored) learned.push_back({key, std::move(*stored), std::nullopt, std::move(lead)});
}

net::awaitable<void> Checker::lookUpShared(Deadline deadline, const Indicator& ioc, const std::string& key,
                                           std::vector<Learned>& learned, Flights::Lead lead, Decision& out) const {
  fleet::SharedCache::Found found = co_await shared_->Find(key, deadline);
  if (found.Shared) {
    out.verdict = std::move(found.Shared->verdict);
    lead.Done(out.verdict);
    learned.push_back({key, out.verdict, found.Shared->CachedAt, std::move(lead)});
    co_return;
  }
  std::optional<verdict::Fields> stored;
  co_await askService(deadline, ioc, key, stored, out);
  lead.Done(out.verdict);
  shared_->Finish(co_await net::asio::this_coro::executor, std::move(found), stored);
  if (stored) learned.push_back({key, std::move(*stored), std::nullopt, std::move(lead)});
}

net::awaitable<void> Checker::askService(Deadline deadline, const Indicator& ioc, const std::string& key,
                                         std::optional<verdict::Fields>& stored, Decision& out) const {
  auto start = std::chrono::steady_clock::now();
  auto looked = co_await api_.Lookup(deadline, key);
  metrics_.apiLookupDuration.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (!looked) {
    metrics_.apiErrorsTotal.Inc();
    apiErrors_.Logf("checker: api lookup error for {}: {}", text::Escape(ioc.LookupValue),
                    text::Escape(looked.error().Message()));
  } else {
    stored = std::move(*looked);  // also an empty verdict: the service does not know the indicator
    out.verdict = *stored;
    if (HasSignal(out)) co_return;
    out = Decision{};  // no opinion: the blocklist's answer, if any, is the verdict
  }

  if (dnsbl_ == nullptr) co_return;
  auto answer = co_await lookupDNSBL(deadline, ioc.LookupValue);
  if (!answer) {
    counted_.dnsblError.Inc();
    dnsblErrors_.Logf("checker: dnsbl error for {}: {}", text::Escape(ioc.LookupValue),
                      text::Escape(answer.error().Message()));
    co_return;
  }
  if (!answer->listed) {
    counted_.dnsblClean.Inc();
    co_return;
  }
  counted_.dnsblListed.Inc();
  out = Decision{};
  out.verdict.Malicious = true;
  out.verdict.Reason = answer->reason;
  out.verdict.DecisionSource = "dnsbl";
  out.verdict.Verdict = "malicious";
  out.verdict.Listed = true;
  stored = out.verdict;
}

net::awaitable<bool> Checker::storeAll(std::vector<Learned>& learned, std::string_view key) const {
  if (learned.empty()) co_return false;
  std::vector<cache::Cache::Entry> entries;
  entries.reserve(learned.size());
  for (const auto& l : learned) {
    entries.push_back({.key = l.key, .result = {.verdict = l.verdict, .CachedAt = l.stamp}, .KeepStamp = l.stamp.has_value()});
  }
  // Later entries for a key replace earlier ones, so the last write for key tells. The writer
  // thread syncs; this coroutine resumes on its own executor once the entries are durable (or
  // failed).
  bool stored = false;
  auto done = std::make_shared<net::OneShot<std::vector<Status>>>();
  cache_.SetAllAsync(std::move(entries), [done](std::vector<Status> st) { done->Set(std::move(st)); });
  std::vector<Status> written = co_await done->Wait();
  for (size_t i = 0; i < written.size(); ++i) {
    if (!written[i]) cacheWriteErrors_.Logf("checker: cache write error: {}", written[i].error());
    if (learned[i].key == key) stored = bool(written[i]);
  }
  learned.clear();  // stored or logged: a failed write is not tried again; the flights end here
  co_return stored;
}

net::awaitable<StatusOr<DNSBLAnswer>> Checker::lookupDNSBL(Deadline deadline, std::string_view text) const {
  if (isIP(text)) return dnsbl_->LookupIP(deadline, std::string(text));
  return dnsbl_->LookupDomain(deadline, std::string(text));
}

}  // namespace korvo::checker
