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
  cache::Options co = std::move(opts.Cache);
  if (!co.ReadErrors) co.ReadErrors = &m.cacheErrorsTotal.WithLabelValues({"read"});
  if (!co.WriteErrors) co.WriteErrors = &m.cacheErrorsTotal.WithLabelValues({"write"});
  auto opened = cache::Cache::Open(cfg.CachePath, cfg.CacheTTL, std::move(co));
  if (!opened) return Fail(Wrap("cache", Wrap("open " + cfg.CachePath, opened.error())));
  Engine e;
  e.cache_ = std::move(*opened);
  e.cachePath_ = cfg.CachePath;
  e.build(cfg, m, net, opts);
  return e;
}

StatusOr<Engine> Engine::Rebuild(const config::Config& cfg, Engine& running, metrics::AgentMetrics& m, net::Stack& net,
                                 EngineOptions opts) {
  if (cfg.CachePath != running.cachePath_) return Fail("cache_path cannot change while the agent runs; restart to apply");
  Engine e;
  e.cache_ = running.cache_;
  e.cachePath_ = running.cachePath_;
  e.build(cfg, m, net, opts);
  return e;
}

void Engine::build(const config::Config& cfg, metrics::AgentMetrics& m, net::Stack& net, const EngineOptions& opts) {
  api_ = checker::NewAPIClient(net.http, cfg.APIURL, cfg.APIKey);
  if (cfg.DNSBLEnabled) dnsbl_ = checker::NewDNSBLClient(net.resolver, cfg.DNSBLZone, cfg.DNSBLListed);
  checker_ = checker::New(*cache_, *api_, dnsbl_.get(), m, opts.Checker);
  if (cfg.ReportingEnabled && !cfg.APIKey.empty()) {
    reporter::Options ro;
    ro.HTTP = &net.http;
    ro.StopDeadline = opts.ReporterStopDeadline;
    reporter_ = reporter::Reporter::New(net.loop.Executor(), cfg.APIURL, cfg.APIKey, cfg.QueueSize, m, ro);
    reporter_->Start();
  }
}

void Engine::Stop() {
  if (reporter_) reporter_->Stop();
  if (!cache_) return;
  if (cache_.use_count() == 1) (void)cache_->Close();
  else cache_.reset();  // another engine serves on with it and closes it
}

}  // namespace korvo::agent
