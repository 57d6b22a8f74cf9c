// The verdict engine's assembly from a Config, and the end of its orderly stop.
#include "agent/engine.h"

#include <thread>

#include "base/log.h"
#include "checker/api_client.h"
#include "checker/dnsbl_client.h"
#include "config/config.h"
#include "fleet/forget.h"
#include "fleet/scripts.h"
#include "fleet/shared_cache.h"
#include "metrics/metrics.h"
#include "net/stack.h"
#include "redis/client.h"
#include "redis/errors.h"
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
  api_ = checker::NewAPIClient(net.http, cfg.APIURL, cfg.APIKey,
                               {.caFile = cfg.APICAFile,
                                .maxTransfers = static_cast<size_t>(cfg.APIMaxConnections),
                                .breakerOpen = &m.apiBreakerOpen});
  if (cfg.DNSBLEnabled) dnsbl_ = checker::NewDNSBLClient(net.resolver, cfg.DNSBLZone, cfg.DNSBLListed);
  checker::CheckerOptions co = opts.Checker;
  if (cfg.SharedLevel()) {
    if (cfg.RedisKey.empty())
      LogWarnf("fleet: the shared level runs without redis_key_file: its key names can be reversed and its verdicts "
               "planted by anyone who can write to Redis");
    const fleet::Script& lookup = fleet::LookupScript();
    const fleet::Script& finish = fleet::FinishScript();
    redis_ = std::make_unique<redis::Client>(net.loop.Executors(), net.resolver,
                                             redis::Options{
                                                 .endpoint = cfg.RedisEndpoint,
                                                 .sentinels = cfg.RedisSentinels,
                                                 .master = cfg.RedisMaster,
                                                 .caFile = cfg.RedisTLSCAFile,
                                                 .scripts = {lookup.text, finish.text},
                                                 .metrics = &m.Redis(),
                                             });
    shared_ = std::make_unique<fleet::SharedCache>(
        *redis_, &m.Fleet(),
        fleet::SharedOptions{
            .Prefix = cfg.RedisPrefix,
            .Secret = cfg.RedisKey,
            .ReadOnly = cfg.RedisReadOnly,
            .Timeout = cfg.RedisTimeout,
            .TTL = cfg.CacheTTL,
            .NotSent = [](const Error& e) { return e.Is(redis::ErrBreakerOpen()); },
            .Now = {},
        });
    forget_ = std::make_unique<fleet::ForgetFollower>(*redis_, shared_->Keys(), *cache_,
                                                      fleet::ForgetOptions{.Every = std::chrono::seconds(2), .Timeout = cfg.RedisTimeout, .TTL = cfg.CacheTTL, .Now = {}});
    forget_->Start(net.loop.Executor());
    co.Shared = shared_.get();
    co.Fleet = &m.Fleet();
  }
  checker_ = checker::New(*cache_, *api_, dnsbl_.get(), m, co);
  if (cfg.ReportingEnabled && !cfg.APIKey.empty()) {
    reporter::Options ro;
    ro.HTTP = &net.http;
    ro.CAFile = cfg.APICAFile;
    ro.StopDeadline = opts.ReporterStopDeadline;
    reporter_ = reporter::Reporter::New(net.loop.Executor(), cfg.APIURL, cfg.APIKey, cfg.QueueSize, m, ro);
    reporter_->Start();
  }
}

void Engine::Stop() {
  if (reporter_) reporter_->Stop();
  if (forget_) forget_->Stop();
  if (shared_) {
    // What the last checks publish to the shared level runs on its own; it ends within a few of
    // its operations' deadlines, and must have ended before the shared level goes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (shared_->Pending() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!cache_) return;
  if (cache_.use_count() == 1) (void)cache_->Close();
  else cache_.reset();  // another engine serves on with it and closes it
}

}  // namespace korvo::agent
