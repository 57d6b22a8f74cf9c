#include "checker/checker.h"

#include "base/log.h"
#include "cache/cache.h"
#include "checker/ioc.h"
#include "metrics/metrics.h"

namespace korvo::checker {
namespace {

// The twelve verdict fields, copied (or moved, from a temporary) one by one between the three
// record types.
template <class To, class From>
void copyVerdict(To& to, From&& src) {
  to.Malicious = src.Malicious;
  to.Reason = std::forward<From>(src).Reason;
  to.Category = std::forward<From>(src).Category;
  to.AlreadyKnown = src.AlreadyKnown;
  to.DecisionSource = std::forward<From>(src).DecisionSource;
  to.Verdict = std::forward<From>(src).Verdict;
  to.Listed = src.Listed;
  to.DecisionRationale = std::forward<From>(src).DecisionRationale;
  to.Score = std::forward<From>(src).Score;
  to.Confidence = std::forward<From>(src).Confidence;
  to.NeedsManualReview = src.NeedsManualReview;
  to.ReasonSummary = std::forward<From>(src).ReasonSummary;
}

Decision decisionFromCacheResult(cache::Result&& r) {
  Decision d;
  copyVerdict(d, std::move(r));
  return d;
}

Decision decisionFromLookupResult(LookupResult&& r) {
  Decision d;
  copyVerdict(d, std::move(r));
  return d;
}

Decision annotateDecision(Decision d, const iocEntry& ioc) {
  d.IOC = ioc;
  return d;
}

}  // namespace

Checker::Checker(cache::Cache& cache, APIClient& api, DNSBLClient* dnsbl, bool dnsblEnabled,
                 metrics::AgentMetrics& m, CheckerOptions opts)
    : cache_(cache),
      api_(api),
      dnsbl_(dnsbl),
      dnsblEnabled_(dnsblEnabled),
      metrics_(m),
      checkDeadline_(opts.CheckDeadline) {}

std::unique_ptr<Checker> New(cache::Cache& cache, APIClient& api, DNSBLClient* dnsbl, bool dnsblEnabled,
                             metrics::AgentMetrics& m, CheckerOptions opts) {
  return std::make_unique<Checker>(cache, api, dnsbl, dnsblEnabled, m, opts);
}

Decision Checker::Check(std::string_view senderDomain, std::string_view clientIP,
                        const std::vector<std::string>& urls) const {
  const Deadline deadline = Deadline::After(checkDeadline_);
  Decision best;
  bool haveBest = false;
  double bestStrength = 0;
  for (const iocEntry& ioc : buildIOCList(senderDomain, clientIP, urls)) {
    Decision d = annotateDecision(checkOne(deadline, ioc), ioc);
    if (d.Malicious) return d;
    if (!HasSignal(d)) continue;
    double strength = signalStrength(d);
    if (!haveBest || strength > bestStrength) {
      best = std::move(d);
      bestStrength = strength;
      haveBest = true;
    }
  }
  return best;
}

Decision Checker::checkOne(Deadline deadline, const iocEntry& ioc) const {
  const std::string key = hashIOC(ioc.LookupValue);
  if (auto hit = cache_.Get(key); hit && hit->has_value()) {
    metrics_.cacheLookupsTotal.WithLabelValues({"hit"}).Inc();
    return decisionFromCacheResult(std::move(**hit));
  }
  metrics_.cacheLookupsTotal.WithLabelValues({"miss"}).Inc();  // a read error counts as a miss

  auto start = std::chrono::steady_clock::now();
  auto looked = api_.Lookup(deadline, key);
  metrics_.apiLookupDuration.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (!looked) {
    metrics_.apiErrorsTotal.Inc();
    Logf("checker: api lookup error for {}: {}", ioc.LookupValue, looked.error());
  } else {
    Decision d = decisionFromLookupResult(std::move(*looked));
    store(key, d);  // also an empty verdict: the service does not know the indicator
    if (HasSignal(d)) return d;
  }

  if (!dnsblEnabled_ || dnsbl_ == nullptr) return {};
  auto answer = lookupDNSBL(deadline, ioc.LookupValue);
  if (!answer) {
    metrics_.dnsblLookupsTotal.WithLabelValues({"error"}).Inc();
    Logf("checker: dnsbl error for {}: {}", ioc.LookupValue, answer.error());
    return {};
  }
  if (!answer->listed) {
    metrics_.dnsblLookupsTotal.WithLabelValues({"clean"}).Inc();
    return {};
  }
  metrics_.dnsblLookupsTotal.WithLabelValues({"listed"}).Inc();
  Decision d;
  d.Malicious = true;
  d.Reason = answer->reason;
  d.DecisionSource = "dnsbl";
  d.Verdict = "malicious";
  d.Listed = true;
  store(key, d);
  return d;
}

void Checker::store(const std::string& key, const Decision& d) const {
  cache::Result r;
  copyVerdict(r, d);
  if (Status st = cache_.Set(key, std::move(r)); !st) Logf("checker: cache write error: {}", st.error());
}

Result<DNSBLAnswer> Checker::lookupDNSBL(Deadline deadline, std::string_view text) const {
  if (isIP(text)) return dnsbl_->LookupIP(deadline, text);
  return dnsbl_->LookupDomain(deadline, text);
}

}  // namespace korvo::checker
