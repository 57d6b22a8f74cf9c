// korvo-cache: looks into the verdict cache file of a stopped agent.
//
//   korvo-cache stats  [-ttl DURATION] FILE
//   korvo-cache check  FILE
//   korvo-cache dump   FILE
//   korvo-cache get    FILE INDICATOR
//   korvo-cache forget FILE INDICATOR
//
// The tool takes the agent's lock, with a short wait, so it never works on a file that a running
// agent holds. Every command but forget opens the file read-only, under a shared lock, and never
// changes it. Exit status: 0 success, 1 failure (or problems found, or nothing found), 2 bad usage.
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/text.h"
#include "cache/cache.h"
#include "cache/record.h"
#include "checker/ioc.h"
#include "config/duration.h"
#include "kvstore/check.h"
#include "kvstore/db.h"

namespace {

using korvo::Status;
namespace cache = korvo::cache;
namespace kvstore = korvo::kvstore;

constexpr char kUsage[] =
    "usage:\n"
    "  korvo-cache stats [-ttl DURATION] FILE   entries, live and expired ones (ttl default 10m), file figures\n"
    "  korvo-cache check FILE                   verify the file's structure and every record\n"
    "  korvo-cache dump FILE                    one JSON line per entry: key and record\n"
    "  korvo-cache get FILE INDICATOR           the record for a domain, IP, URL host or 64-hex lookup key\n"
    "  korvo-cache forget FILE INDICATOR        delete that record\n"
    "Works only on the cache file of a stopped agent.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

void fail(const std::string& msg) { std::fprintf(stderr, "korvo-cache: %s\n", msg.c_str()); }

// Opens the file without creating it, under the agent's lock (shared when only reading).
std::unique_ptr<kvstore::DB> openStore(const std::string& path, bool readOnly) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    fail(path + ": " + korvo::ErrnoText(errno));
    return nullptr;
  }
  kvstore::Options o;
  o.Timeout = std::chrono::milliseconds(200);
  o.ReadOnly = readOnly;
  auto db = kvstore::DB::Open(path, 0600, o);
  if (!db) {
    if (db.error().Is(kvstore::ErrTimeout)) {
      fail(path + " is in use by a running agent; stop the agent first");
    } else {
      fail(path + ": " + db.error().Message());
    }
    return nullptr;
  }
  return std::move(*db);
}

bool isLookupKey(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The lookup key as the agent computes it: a URL's host for URLs, the text itself otherwise.
std::string keyFor(std::string_view indicator) {
  if (isLookupKey(indicator)) return std::string(indicator);
  if (indicator.find("://") != std::string_view::npos) {
    if (auto host = korvo::checker::lookupDomainForURL(indicator)) return korvo::checker::hashIOC(*host);
  }
  return korvo::checker::hashIOC(indicator);
}

cache::WallTime now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Calls fn for every cache entry, passing over nested buckets: the cache never makes them and
// never reads them as entries.
Status forEachEntry(kvstore::Bucket& b, const std::function<Status(std::string_view, std::string_view)>& fn) {
  return b.ForEachElem([&](std::string_view k, std::string_view v, bool nested) -> Status {
    if (nested) return {};
    return fn(k, v);
  });
}

int stats(const std::string& path, std::chrono::nanoseconds ttl) {
  auto db = openStore(path, true);
  if (!db) return 1;
  size_t total = 0, live = 0, expired = 0, unreadable = 0;
  auto t = now();
  Status st = db->View([&](kvstore::Tx& tx) -> Status {
    kvstore::Bucket* b = tx.GetBucket(cache::kBucket);
    if (b == nullptr) return {};
    return forEachEntry(*b, [&](std::string_view, std::string_view v) -> Status {
      ++total;
      auto r = cache::DecodeResult(v);
      if (!r) ++unreadable;
      else if (cache::IsFresh(r->CachedAt, t, ttl)) ++live;
      else ++expired;
      return {};
    });
  });
  if (!st) {
    fail(st.error().Message());
    return 1;
  }
  kvstore::Stats s = db->GetStats();
  std::printf("entries: %zu\nlive: %zu\nexpired: %zu (ttl %s)\nunreadable: %zu\n", total, live, expired,
              korvo::config::FormatDuration(ttl).c_str(), unreadable);
  std::printf("file size: %llu\npage size: %u\nfree pages: %llu\npending pages: %llu\nlast transaction: %llu\n",
              static_cast<unsigned long long>(s.FileSize), s.PageSize, static_cast<unsigned long long>(s.FreePages),
              static_cast<unsigned long long>(s.PendingPages), static_cast<unsigned long long>(s.TxID));
  return 0;
}

int check(const std::string& path) {
  auto db = openStore(path, true);
  if (!db) return 1;
  std::vector<std::string> notes, problems;
  size_t records = 0;
  Status st = db->View([&](kvstore::Tx& tx) -> Status {
    problems = kvstore::Check(tx);
    kvstore::Bucket* b = tx.GetBucket(cache::kBucket);
    if (b == nullptr) {
      problems.push_back("bucket \"ioc_cache\" is missing");
      return {};
    }
    return b->ForEachElem([&](std::string_view k, std::string_view v, bool nested) -> Status {
      if (nested) {
        notes.push_back("nested bucket " + korvo::text::Quote(k) + " in \"ioc_cache\" is no cache entry; the cache skips it");
        return {};
      }
      ++records;
      if (auto r = cache::DecodeResult(v); !r) {
        problems.push_back("record " + korvo::text::Quote(k) + ": " + r.error().Message());
      }
      return {};
    });
  });
  if (!st) problems.push_back(st.error().Message());
  for (const auto& n : notes) std::printf("note: %s\n", n.c_str());
  for (const auto& p : problems) std::printf("%s\n", p.c_str());
  if (!problems.empty()) {
    std::printf("%zu problems\n", problems.size());
    return 1;
  }
  std::printf("ok: %zu records\n", records);
  return 0;
}

int dump(const std::string& path) {
  auto db = openStore(path, true);
  if (!db) return 1;
  Status st = db->View([&](kvstore::Tx& tx) -> Status {
    kvstore::Bucket* b = tx.GetBucket(cache::kBucket);
    if (b == nullptr) return {};
    std::string line;
    return forEachEntry(*b, [&](std::string_view k, std::string_view v) -> Status {
      line.clear();
      korvo::json::Writer w(line);
      w.BeginObject().Key("key").String(k);
      if (auto r = cache::DecodeResult(v)) {
        w.Key("record").Raw(cache::EncodeResult(*r));
      } else {
        w.Key("error").String(r.error().Message()).Key("value").String(v);
      }
      w.EndObject();
      line.push_back('\n');
      std::fwrite(line.data(), 1, line.size(), stdout);
      return {};
    });
  });
  if (!st) {
    fail(st.error().Message());
    return 1;
  }
  return 0;
}

int get(const std::string& path, const std::string& indicator) {
  auto db = openStore(path, true);
  if (!db) return 1;
  std::string key = keyFor(indicator);
  std::optional<std::string> value;
  Status st = db->View([&](kvstore::Tx& tx) -> Status {
    if (kvstore::Bucket* b = tx.GetBucket(cache::kBucket)) {
      if (auto v = b->Get(key)) value = std::string(*v);
    }
    return {};
  });
  if (!st) {
    fail(st.error().Message());
    return 1;
  }
  if (!value) {
    fail("no entry for key " + key);
    return 1;
  }
  std::printf("%s %s\n", key.c_str(), value->c_str());
  return 0;
}

int forget(const std::string& path, const std::string& indicator) {
  auto db = openStore(path, false);
  if (!db) return 1;
  std::string key = keyFor(indicator);
  bool found = false;
  Status st = db->Update([&](kvstore::Tx& tx) -> Status {
    kvstore::Bucket* b = tx.GetBucket(cache::kBucket);
    if (b == nullptr || !b->Get(key)) return {};
    found = true;
    return b->Delete(key);
  });
  if (!st) {
    fail(st.error().Message());
    return 1;
  }
  if (!found) {
    fail("no entry for key " + key);
    return 1;
  }
  std::printf("deleted %s\n", key.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "stats") {
    std::chrono::nanoseconds ttl = std::chrono::minutes(10);
    if (!args.empty() && (args[0] == "-ttl" || args[0] == "--ttl")) {
      if (args.size() < 2) return usage();
      auto d = korvo::config::ParseDuration(args[1]);
      if (!d || d->count() <= 0) {
        fail("invalid ttl " + korvo::text::Quote(args[1]));
        return 2;
      }
      ttl = *d;
      args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 1) return usage();
    return stats(args[0], ttl);
  }
  if (cmd == "check" && args.size() == 1) return check(args[0]);
  if (cmd == "dump" && args.size() == 1) return dump(args[0]);
  if (cmd == "get" && args.size() == 2) return get(args[0], args[1]);
  if (cmd == "forget" && args.size() == 2) return forget(args[0], args[1]);
  return usage();
}
