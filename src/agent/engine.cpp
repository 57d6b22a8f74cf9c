// The verdict engine's assembly from a Config, and the end of its orderly stop.
#include "agent/engine.h"

#include "checker/api_client.h"
#include "checker/dnsbl_client.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "net/stack.h"
#include "reporter/reporter.h"

namespace korvo::agent {

Engine::Engine() = default;
Engine::Engine(Engine&&) noexcept = default;
Engine::~Engine() { Stop(); }

StatusOr<Engine> Engine::Open(const config::Config& cfg, metrics::AgentMetrics& m, net::Stack& net, EngineOptions opts) {
  auto opened = cache::Cache::Open(cfg.CachePath, cfg.CacheTTL, std::move(opts.Cache));
  if (!opened) return Fail(Wrap("cache", Wrap("open " + cfg.CachePath, opened.error())));
  Engine e;
  e.cache_ = std::move(*opened);
  e.api_ = checker::NewAPIClient(net.http, cfg.APIURL, cfg.APIKey,
                                 {.caFile = cfg.APICAFile,
                                  .maxTransfers = static_cast<size_t>(cfg.APIMaxConnections),
                                  .breakerOpen = &m.apiBreakerOpen});
  if (cfg.DNSBLEnabled) e.dnsbl_ = checker::NewDNSBLClient(net.resolver, cfg.DNSBLZone, cfg.DNSBLListed);
  e.checker_ = checker::New(*e.cache_, *e.api_, e.dnsbl_.get(), m, opts.Checker);
  if (cfg.ReportingEnabled && !cfg.APIKey.empty()) {
    reporter::Options ro;
    ro.HTTP = &net.http;
    ro.CAFile = cfg.APICAFile;
    ro.StopDeadline = opts.ReporterStopDeadline;
    e.reporter_ = reporter::Reporter::New(net.loop.Executor(), cfg.APIURL, cfg.APIKey, cfg.QueueSize, m, ro);
    e.reporter_->Start();
  }
  return e;
}

void Engine::Stop() {
  if (reporter_) reporter_->Stop();
  if (cache_) (void)cache_->Close();
}

}  // namespace korvo::agent
