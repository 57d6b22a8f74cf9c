// Lookup keys and URL normalisation: both run for every indicator of every check.
#include <benchmark/benchmark.h>

#include "checker/api_client.h"
#include "checker/ioc.h"
#include "urlutil/normalize.h"

namespace {

void BM_HashIOC(benchmark::State& state, const char* value) {
  for (auto _ : state) benchmark::DoNotOptimize(korvo::checker::hashIOC(value));
}
BENCHMARK_CAPTURE(BM_HashIOC, domain, "Shop.Example.");
BENCHMARK_CAPTURE(BM_HashIOC, ipv4, "192.0.2.1");
BENCHMARK_CAPTURE(BM_HashIOC, ipv6, "2001:DB8:0:0:0:0:0:1");

void BM_Normalize(benchmark::State& state, const char* url) {
  for (auto _ : state) benchmark::DoNotOptimize(korvo::urlutil::Normalize(url));
}
BENCHMARK_CAPTURE(BM_Normalize, short, "Shop.Example/Path/");
BENCHMARK_CAPTURE(BM_Normalize, typical, "https://www.shop.example/account/login.php?session=8f3a9c&next=%2Fhome#top");

void BM_LookupDomainForURL(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(korvo::checker::lookupDomainForURL("https://www.shop.example/account/login.php?x=1"));
}
BENCHMARK(BM_LookupDomainForURL);

void BM_DecodeLookupAnswer(benchmark::State& state) {
  const char* body =
      R"({"data":{"status":"confirmed","category":"phishing","ioc_type":"domain","effective_decision":)"
      R"({"source":"policy","verdict":"known_bad","listed":true,"rationale":"seen in campaigns"},"scoring":)"
      R"({"source":"ml","model_version":"3","verdict":"malicious","score":"97.5","confidence":"0.9",)"
      R"("needs_manual_review":false,"reason_summary":"newly registered look-alike domain"}}})";
  for (auto _ : state) benchmark::DoNotOptimize(korvo::checker::decodeLookupAnswer(body));
}
BENCHMARK(BM_DecodeLookupAnswer);

}  // namespace
