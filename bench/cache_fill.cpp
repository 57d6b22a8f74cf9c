// Fills a verdict cache file with N fresh entries, as a long-running agent would have made it, for
// measurements of the agent against a full cache (start-up time, resident memory).
//   cache_fill FILE [N]      (default 100,000 entries)
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "cache/cache.h"
#include "kvstore/db.h"

int main(int argc, char** argv) {
  using namespace korvo;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: cache_fill FILE [N]\n");
    return 2;
  }
  long n = 100000;
  if (argc == 3) {
    std::string_view t = argv[2];
    if (std::from_chars(t.data(), t.data() + t.size(), n).ec != std::errc() || n < 0) {
      std::fprintf(stderr, "cache_fill: bad count %s\n", argv[2]);
      return 2;
    }
  }
  cache::Options o;
  o.Cleanup = false;
  auto c = cache::Cache::Open(argv[1], std::chrono::hours(1), o);
  if (!c) {
    std::fprintf(stderr, "cache_fill: %s\n", c.error().Message().c_str());
    return 1;
  }
  cache::Result r;
  r.verdict.Verdict = "benign";
  r.verdict.AlreadyKnown = true;
  r.verdict.DecisionSource = "scoring";
  r.verdict.Score = "3";
  r.CachedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::string value = cache::EncodeResult(r);
  // A few large transactions rather than one commit per entry.
  for (long base = 0; base < n; base += 10000) {
    Status st = (*c)->Store().Update([&](kvstore::Tx& tx) -> Status {
      kvstore::Bucket* b = tx.GetBucket(cache::kBucket);
      for (long i = base; i < n && i < base + 10000; ++i) {
        char key[65];
        std::snprintf(key, sizeof key, "%064lx", static_cast<unsigned long>(i) * 2654435761u);
        if (Status p = b->Put(key, value); !p) return p;
      }
      return {};
    });
    if (!st) {
      std::fprintf(stderr, "cache_fill: %s\n", st.error().Message().c_str());
      return 1;
    }
  }
  return (*c)->Close() ? 0 : 1;
}
