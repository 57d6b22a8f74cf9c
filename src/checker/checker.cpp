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
  // True when d decides the check (it is malicious): nothing after it counts.
  bool Take(Decision d, const Indicator& ioc) {
    if (d.verdict.Malicious) {
      best_ = std::move(d);
      best_.IOC = ioc.Entry();
      return true;
    }
    if (!HasSignal(d)) return false;
    const double strength = signalStrength(d);
    if (!have_ || strength > strength_) {
      best_ = std::move(d);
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
    auto hit = cache_.Get(KeyOf(ioc.LookupValue).View(), now);
    if (!hit || !hit->has_value()) return std::nullopt;
    ++hits;
    if (pick.Take(Decision{.verdict = std::move((*hit)->verdict), .IOC = {}}, ioc)) break;
  }
  for (size_t i = 0; i < hits; ++i) counted_.cacheHit.Inc();
  return std::move(pick).Result();
}

net::awaitable<Decision> Checker::Check(std::string_view senderDomain, std::string_view clientIP,
                                        std::span<const std::string> urls) const {
  const Deadline deadline = Deadline::After(checkDeadline_);
  std::vector<Learned> learned;
  picker pick;
  const IndicatorList indicators(senderDomain, clientIP, urls, &invalidURLs_);
  for (const Indicator& ioc : indicators) {
    const LookupKey key = KeyOf(ioc.LookupValue);
    // The common case, a verdict in the cache and nothing learned yet by this check, is answered
    // here, without a coroutine of its own.
    Decision d;
    const bool asked = learned.empty();
    if (auto hit = asked ? cached(key) : std::nullopt) {
      d.verdict = std::move(*hit);
    } else {
      d = co_await checkOne(deadline, ioc, key, learned, asked);
    }
    if (pick.Take(std::move(d), ioc)) break;
  }
  if (!learned.empty()) co_await storeAll(learned);
  co_return std::move(pick).Result();
}

std::optional<verdict::Fields> Checker::cached(std::string_view key) const {
  auto hit = cache_.Get(key);
  if (!hit || !hit->has_value()) return std::nullopt;
  counted_.cacheHit.Inc();
  return std::move((*hit)->verdict);
}

net::awaitable<Decision> Checker::checkOne(Deadline deadline, const Indicator& ioc, std::string_view key,
                                           std::vector<Learned>& learned, bool cacheAsked) const {
  // A verdict this check learned for the same key is in the cache as soon as it is stored: the
  // verdicts learned so far are written now, and the later indicator reads it as a hit only when
  // that write succeeded; a failed write leaves nothing to hit, so the service is asked again.
  for (auto it = learned.rbegin(); it != learned.rend(); ++it) {
    if (it->key != key) continue;
    Decision d{.verdict = it->verdict, .IOC = {}};
    bool stored = co_await storeAll(learned, key);
    if (!stored) break;
    counted_.cacheHit.Inc();
    co_return d;
  }
  if (!cacheAsked) {
    if (auto hit = cached(key)) co_return Decision{.verdict = std::move(*hit), .IOC = {}};
  }
  counted_.cacheMiss.Inc();  // a read error counts as a miss

  // One lookup per key on this host at a time: a check that finds its key being looked up waits
  // for that verdict.
  for (;;) {
    Flights::Turn turn = flights_.Join(key);
    if (turn.lead) {
      if (fleetMetrics_ != nullptr) fleetMetrics_->flightLed.Inc();
      co_return co_await lookUp(deadline, ioc, std::string(key), learned, std::move(turn.lead));
    }
    std::optional<verdict::Fields> got = std::move(turn.ready);
    if (!got) {
      Flights::Waited w = co_await Flights::Wait(std::move(turn.wait), deadline);
      if (w.timedOut) {
        if (fleetMetrics_ != nullptr) fleetMetrics_->flightTimedOut.Inc();
        co_return Decision{};
      }
      if (!w.value) continue;  // the leader went without a verdict: lead now
      got = std::move(w.value);
    }
    if (fleetMetrics_ != nullptr) fleetMetrics_->flightWaited.Inc();
    co_return Decision{.verdict = std::move(*got), .IOC = {}};
  }
}

net::awaitable<Decision> Checker::lookUp(Deadline deadline, const Indicator& ioc, const std::string& key,
                                         std::vector<Learned>& learned, Flights::Lead lead) const {
  std::optional<fleet::SharedCache::Found> found;
  if (shared_ != nullptr) {
    found = co_await shared_->Find(key, deadline);
    if (found->Shared) {
      Decision d{.verdict = std::move(found->Shared->verdict), .IOC = {}};
      lead.Done(d.verdict);
      learned.push_back({key, d.verdict, found->Shared->CachedAt, std::move(lead)});
      co_return d;
    }
  }
  std::optional<verdict::Fields> stored;
  Decision d = co_await askService(deadline, ioc, key, stored);
  lead.Done(d.verdict);
  if (found) shared_->Finish(co_await net::asio::this_coro::executor, std::move(*found), stored);
  if (stored) learned.push_back({key, std::move(*stored), std::nullopt, std::move(lead)});
  co_return d;
}

net::awaitable<Decision> Checker::askService(Deadline deadline, const Indicator& ioc, const std::string& key,
                                             std::optional<verdict::Fields>& stored) const {
  auto store = [&](const Decision& d) { stored = d.verdict; };
  auto start = std::chrono::steady_clock::now();
  auto looked = co_await api_.Lookup(deadline, key);
  metrics_.apiLookupDuration.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (!looked) {
    metrics_.apiErrorsTotal.Inc();
    apiErrors_.Logf("checker: api lookup error for {}: {}", text::Escape(ioc.LookupValue),
                    text::Escape(looked.error().Message()));
  } else {
    Decision d{.verdict = std::move(*looked), .IOC = {}};
    store(d);  // also an empty verdict: the service does not know the indicator
    if (HasSignal(d)) co_return d;
  }

  if (dnsbl_ == nullptr) co_return Decision{};
  auto answer = co_await lookupDNSBL(deadline, ioc.LookupValue);
  if (!answer) {
    counted_.dnsblError.Inc();
    dnsblErrors_.Logf("checker: dnsbl error for {}: {}", text::Escape(ioc.LookupValue),
                      text::Escape(answer.error().Message()));
    co_return Decision{};
  }
  if (!answer->listed) {
    counted_.dnsblClean.Inc();
    co_return Decision{};
  }
  counted_.dnsblListed.Inc();
  Decision d;
  d.verdict.Malicious = true;
  d.verdict.Reason = answer->reason;
  d.verdict.DecisionSource = "dnsbl";
  d.verdict.Verdict = "malicious";
  d.verdict.Listed = true;
  store(d);
  co_return d;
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
