// The registry: collectors gathered for one exposition.
#include "metrics/registry.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/text.h"

namespace korvo::metrics {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A metric carries exactly the value field that its family's type calls for.
bool valueMatchesType(const pb::Metric& m, pb::MetricType t) {
  int fields = m.has_counter() + m.has_gauge() + m.has_histogram() + m.has_summary() + m.has_untyped();
  if (fields != 1) return false;
  switch (t) {
    case pb::COUNTER: return m.has_counter();
    case pb::GAUGE: return m.has_gauge();
    case pb::HISTOGRAM:
    case pb::GAUGE_HISTOGRAM: return m.has_histogram();
    case pb::SUMMARY: return m.has_summary();
    case pb::UNTYPED: return m.has_untyped();
  }
  return false;
}

bool labelsLess(const pb::Metric& a, const pb::Metric& b) {
  int n = std::min(a.label_size(), b.label_size());
  for (int i = 0; i < n; ++i) {
    if (a.label(i).value() != b.label(i).value()) return a.label(i).value() < b.label(i).value();
  }
  return a.label_size() < b.label_size();
}

bool sameLabels(const pb::Metric& a, const pb::Metric& b) {
  if (a.label_size() != b.label_size()) return false;
  for (int i = 0; i < a.label_size(); ++i) {
    if (a.label(i).name() != b.label(i).name() || a.label(i).value() != b.label(i).value()) return false;
  }
  return true;
}

std::string labelText(const pb::Metric& m) {
  std::string s = "{";
  for (int i = 0; i < m.label_size(); ++i) {
    if (i > 0) s += ",";
    s += m.label(i).name() + "=" + text::Quote(m.label(i).value());
  }
  return s + "}";
}

}  // namespace

bool ValidMetricName(std::string_view name) {
  if (name.empty() || !(isAlpha(name[0]) || name[0] == ':')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isAlpha(c) || isDigit(c) || c == ':'; });
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || !isAlpha(name[0]) || name.starts_with("__")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isAlpha(c) || isDigit(c); });
}

Status Registry::Register(const Collector& c) {
  std::vector<Desc> descs = c.Describe();
  std::set<std::string> seen;
  for (const Desc& d : descs) {
    if (!ValidMetricName(d.name)) return Fail(Errorf("metrics: invalid metric name {}", text::Quote(d.name)));
    if (d.help.empty()) return Fail(Errorf("metrics: {} has no help text", d.name));
    std::set<std::string_view> labels;
    for (const std::string& l : d.labelNames) {
      if (!ValidLabelName(l)) return Fail(Errorf("metrics: {} has invalid label name {}", d.name, text::Quote(l)));
      if (!labels.insert(l).second) return Fail(Errorf("metrics: {} repeats label name {}", d.name, l));
    }
    if (!seen.insert(d.name).second) return Fail(Errorf("metrics: {} is described twice", d.name));
  }
  MutexLock lock(mu_);
  if (std::find(collectors_.begin(), collectors_.end(), &c) != collectors_.end()) {
    return Fail("metrics: collector is already registered");
  }
  for (const Desc& d : descs) {
    for (const Desc& held : descs_) {
      if (held.name == d.name) return Fail(Errorf("metrics: {} is already registered", d.name));
    }
  }
  collectors_.push_back(&c);
  descs_.insert(descs_.end(), descs.begin(), descs.end());
  return {};
}

StatusOr<std::vector<pb::MetricFamily>> Registry::Gather() const {
  std::vector<const Collector*> collectors;
  {
    MutexLock lock(mu_);
    collectors = collectors_;
  }
  std::vector<pb::MetricFamily> collected;
  for (const Collector* c : collectors) {
    if (Status st = c->Collect(collected); !st) return Fail(st.error());
  }

  // One family per name, merged across collectors when they agree on what it is.
  std::map<std::string, pb::MetricFamily> byName;
  for (pb::MetricFamily& f : collected) {
    if (!ValidMetricName(f.name())) return Fail(Errorf("collected metric family with invalid name {}", text::Quote(f.name())));
    auto [it, added] = byName.try_emplace(f.name());
    pb::MetricFamily& dst = it->second;
    if (added) {
      dst = std::move(f);
      continue;
    }
    if (dst.help() != f.help() || dst.type() != f.type()) {
      return Fail(Errorf("collected metric family {} has help or type inconsistent with a previous one", f.name()));
    }
    for (pb::Metric& m : *f.mutable_metric()) *dst.add_metric() = std::move(m);
  }

  std::vector<pb::MetricFamily> out;
  out.reserve(byName.size());
  for (auto& [name, f] : byName) {
    if (f.metric_size() == 0) continue;
    for (pb::Metric& m : *f.mutable_metric()) {
      if (!valueMatchesType(m, f.type())) {
        return Fail(Errorf("collected metric {}{} does not match the type of its family", name, labelText(m)));
      }
      auto* labels = m.mutable_label();
      std::sort(labels->begin(), labels->end(),
                [](const pb::LabelPair& a, const pb::LabelPair& b) { return a.name() < b.name(); });
    }
    auto* metrics = f.mutable_metric();
    std::sort(metrics->begin(), metrics->end(), labelsLess);
    for (int i = 1; i < f.metric_size(); ++i) {
      if (sameLabels(f.metric(i - 1), f.metric(i))) {
        return Fail(Errorf("collected metric {}{} was collected before with the same labels", name, labelText(f.metric(i))));
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace korvo::metrics
