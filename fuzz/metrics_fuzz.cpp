// Arbitrary Accept and Accept-Encoding headers and label values through the exposition
// handler: a well-formed answer, never a crash. Input: the Accept value, a line feed, the
// Accept-Encoding value, a line feed, then a label value (any bytes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/handler.h"
#include "metrics/metric.h"

using namespace korvo::metrics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view accept = in.substr(0, in.find('\n'));
  in.remove_prefix(std::min(in.size(), accept.size() + 1));
  std::string_view encoding = in.substr(0, in.find('\n'));
  in.remove_prefix(std::min(in.size(), encoding.size() + 1));

  Registry reg;
  CounterVec vec(Opts{"fuzz_total", "Help with \\ and \" and \n."}, {"value"});
  Histogram hist(Opts{"fuzz_seconds", "Latency."}, {0.5, 1});
  if (!reg.Register(vec) || !reg.Register(hist)) __builtin_trap();
  vec.WithLabelValues({in}).Inc();
  hist.Observe(static_cast<double>(size));

  Response r = HandlerFor(reg)(Request{"GET", {{"Accept", std::string(accept)}, {"Accept-Encoding", std::string(encoding)}}});
  if (r.status != 200) __builtin_trap();
  std::string ct = r.Header("Content-Type");
  bool text = ct.starts_with("text/plain; version=0.0.4; charset=utf-8; escaping=");
  if (!text && !ct.starts_with("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=")) {
    __builtin_trap();
  }
  // Escaping keeps every sample on its own line whatever the label value holds: two families
  // of HELP and TYPE, one counter sample, three buckets, sum and count.
  if (text && r.Header("Content-Encoding").empty() && std::count(r.body.begin(), r.body.end(), '\n') != 10) {
    __builtin_trap();
  }
  return 0;
}
