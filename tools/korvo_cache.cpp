// korvo-cache: looks into the verdict cache file of a stopped agent.
//
//   korvo-cache stats  [-ttl DURATION] FILE
//   korvo-cache check  FILE
//   korvo-cache dump   FILE
//   korvo-cache get    FILE INDICATOR
//   korvo-cache forget FILE INDICATOR
//   korvo-cache forget -config PATH INDICATOR
//
// The tool takes the agent's lock, with a short wait, so it never works on a file that a running
// agent holds. Every command but forget opens the file read-only, under a shared lock, and never
// changes it. Exit status: 0 success, 1 failure (or problems found, or nothing found), 2 bad usage.
//
// forget -config reads the agent's configuration. When it names a fleet's shared level, the
// verdict is forgotten fleet-wide while the agents run: the shared entry is deleted and the
// lookup key appended to the forget stream, which every agent follows (within a few seconds it
// drops the key from its own file). Redis is reached with the agent's own client, so TLS, the
// CA file, Sentinel, user, password and database work exactly as in the agent; no password ever
// reaches the output. Without a shared level it forgets from the configured cache file, which
// needs the agent stopped, as with FILE.
#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "cache/inspect.h"
#include "cache/record.h"
#include "checker/ioc.h"
#include "config/config.h"
#include "config/duration.h"
#include "fleet/forget.h"
#include "fleet/keys.h"
#include "kvstore/db.h"
#include "kvstore/errors.h"
#include "net/stack.h"
#include "redis/client.h"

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
    "  korvo-cache forget -config PATH INDICATOR\n"
    "                                           with a shared level: forget it on every host of the fleet\n"
    "                                           (agents running); without: delete it from the configured file\n"
    "Works only on the cache file of a stopped agent (but for a fleet-wide forget).\n";

// The text goes to stderr here, while an explicit help request in main prints the same text to
// stdout and exits with 0.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Messages go to stderr so that the JSON lines of dump and the figures of stats stay unmixed on
// stdout. It only prints; the caller must still return the exit status itself.
void fail(const std::string& msg) { std::fprintf(stderr, "korvo-cache: %s\n", msg.c_str()); }

// Opens the cache file without creating it, under the agent's lock (shared when only reading).
std::unique_ptr<cache::Inspector> openCache(const std::string& path, bool writable) {
  // A missing path is caught before Inspector::Open is tried, so the user sees the system's own
  // reason for it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    fail(path + ": " + korvo::ErrnoText(errno));
    return nullptr;
  }
  // A lock that stays taken for 200 ms comes back as ErrTimeout. That case gets its own message
  // below, because the remedy is to stop the agent, not to look at the file.
  auto c = cache::Inspector::Open(path, {.Writable = writable, .LockTimeout = std::chrono::milliseconds(200)});
  if (!c) {
    if (c.error().Is(kvstore::ErrTimeout)) {
      fail(path + " is in use by a running agent; stop the agent first");
    } else {
      fail(path + ": " + c.error().Message());
    }
    return nullptr;
  }
  return std::move(*c);
}

// Accepts lower-case hex only. The same 64 digits with an upper-case letter are not taken as a
// key, and keyFor then treats them as indicator text.
bool isLookupKey(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A lookup key given as such, or the key the agent derives from an indicator's text.
std::string keyFor(std::string_view indicator) {
  // A key is used as it stands, not derived a second time, so a key copied from the output of dump
  // works in get and forget.
  if (isLookupKey(indicator)) return std::string(indicator);
  return korvo::checker::LookupKeyOf(indicator);
}

cache::WallTime now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

int stats(const std::string& path, std::chrono::nanoseconds ttl) {
  auto c = openCache(path, false);
  if (!c) return 1;
  size_t total = 0, live = 0, expired = 0, unreadable = 0;
  // The callback returns an empty Status for unreadable entries too, so one damaged record does
  // not end the count.
  Status st = c->ForEach(now(), ttl, [&](const cache::Inspector::Entry& e) -> Status {
    ++total;
    // The record is tested before fresh, so an unreadable entry counts as neither live nor
    // expired. The three counters add up to total: two entries read with a ttl of 1ns give live 0,
    // expired 2, unreadable 0.
    if (!e.record) ++unreadable;
    else if (e.fresh) ++live;
    else ++expired;
    return {};
  });
  // If the walk fails, the partial counts are dropped and nothing is printed to stdout.
  if (!st) {
    fail(st.error().Message());
    return 1;
  }
  kvstore::Stats s = c->FileStats();
  std::printf("entries: %zu\nlive: %zu\nexpired: %zu (ttl %s)\nunreadable: %zu\n", total, live, expired,
              korvo::config::FormatDuration(ttl).c_str(), unreadable);
  std::printf("file size: %llu\npage size: %u\nfree pages: %llu\npending pages: %llu\nlast transaction: %llu\n",
              static_cast<unsigned long long>(s.FileSize), s.PageSize, static_cast<unsigned long long>(s.FreePages),
              static_cast<unsigned long long>(s.PendingPages), static_cast<unsigned long long>(s.TxID));
  return 0;
}

int check(const std::string& path) {
  auto c = openCache(path, false);
  if (!c) return 1;
  std::vector<std::string> notes;
  // Findings about the file's structure start the list and do not stop the walk below, so one run
  // reports both structural problems and bad records.
  std::vector<std::string> problems = c->CheckFile();
  size_t records = 0;
  Status st = c->ForEach(
      now(), std::chrono::nanoseconds::max(),
      [&](const cache::Inspector::Entry& e) -> Status {
        // Unreadable records are counted as well, but the number is printed only when problems is
        // empty, so "ok: 2 records" means that both were decoded.
        ++records;
        if (!e.record) problems.push_back("record " + korvo::text::Quote(e.key) + ": " + e.record.error().Message());
        return {};
      },
      [&](std::string_view name) {
        // Notes are kept apart from problems: they are printed but leave the exit status at 0.
        notes.push_back("nested bucket " + korvo::text::Quote(name) + " in \"ioc_cache\" is no cache entry; the cache skips it");
      });
  // A walk that breaks off becomes one more problem, so the findings gathered before it are still
  // printed.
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
  auto c = openCache(path, false);
  if (!c) return 1;
  std::string line;
  Status st = c->ForEach(now(), std::chrono::nanoseconds::max(), [&](const cache::Inspector::Entry& e) -> Status {
    // The buffer is shared by all entries to reuse its memory; without the clear, a line would
    // begin with the text of the entry before it.
    line.clear();
    korvo::json::Writer w(line);
    w.BeginObject().Key("key").String(e.key);
    if (e.record) {
      // EncodeResult already yields JSON, so it goes in raw; String would turn the object into a
      // quoted string.
      w.Key("record").Raw(cache::EncodeResult(*e.record));
    } else {
      // An undecodable entry still gets its line, with the error and the stored value in place of
      // the record, and does not change the exit status.
      w.Key("error").String(e.record.error().Message()).Key("value").String(e.value);
    }
    w.EndObject();
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    return {};
  });
  // Lines written before the failure are already out, so status 1 is the sign that the output is
  // incomplete.
  if (!st) {
    fail(st.error().Message());
    return 1;
  }
  return 0;
}

int get(const std::string& path, const std::string& indicator) {
  auto c = openCache(path, false);
  if (!c) return 1;
  std::string key = keyFor(indicator);
  auto value = c->Find(key);
  // Two levels are checked: the outer one is a failed lookup, the inner one a lookup that worked
  // but found no entry. Both exit with 1 but differ in the message.
  if (!value) {
    fail(value.error().Message());
    return 1;
  }
  if (!*value) {
    fail("no entry for key " + key);
    return 1;
  }
  std::printf("%s %s\n", key.c_str(), (*value)->c_str());
  return 0;
}

int forget(const std::string& path, const std::string& indicator) {
  auto c = openCache(path, true);
  if (!c) return 1;
  std::string key = keyFor(indicator);
  auto found = c->Forget(key);
  if (!found) {
    fail(found.error().Message());
    return 1;
  }
  // Deleting an absent key is not a success, so a second forget of the same indicator exits with
  // 1.
  if (!*found) {
    fail("no entry for key " + key);
    return 1;
  }
  std::printf("deleted %s\n", key.c_str());
  return 0;
}

// How long a fleet-wide forget waits for its connection to the primary, and the deadline of each
// of its two operations.
constexpr auto kConnectWait = std::chrono::seconds(3);
constexpr auto kOperationTimeout = std::chrono::seconds(2);

// The client's own log lines are an agent's ("fleet: cannot use redis: ...; serving without the
// shared level and retrying"): here they are kept from the output, and the reason of the first
// failure becomes the tool's error. They never carry a password.
class ClientLines {
 public:
  ClientLines() {
    korvo::SetLogSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~ClientLines() { korvo::SetLogSink({}); }
  ClientLines(const ClientLines&) = delete;
  ClientLines& operator=(const ClientLines&) = delete;

  // Why the client could not connect, as its first failure said; empty before one.
  std::string FirstFailure() {
    constexpr std::string_view kFailed = "fleet: cannot use redis: ", kTail = "; serving without";
    std::lock_guard l(mu_);
    for (const std::string& line : lines_) {
      size_t at = line.find(kFailed);
      if (at == std::string::npos) continue;
      std::string why = line.substr(at + kFailed.size());
      why = why.substr(0, why.find(kTail));
      while (!why.empty() && why.back() == '\n') why.pop_back();
      return why;
    }
    return "";
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

int forgetEverywhere(const korvo::config::Config& cfg, const std::string& indicator) {
  namespace fleet = korvo::fleet;
  ClientLines logged;  // outlives the loop and the client: their threads may log until they end
  korvo::net::Stack net({.threads = 1});
  korvo::redis::Options opts;  // no scripts: a forget runs none
  opts.endpoint = cfg.RedisEndpoint;
  opts.sentinels = cfg.RedisSentinels;
  opts.master = cfg.RedisMaster;
  opts.caFile = cfg.RedisTLSCAFile;
  korvo::redis::Client redis(net.loop.Executors(), net.resolver, std::move(opts));
  // One attempt: an operator who mends the configuration runs the command again.
  std::string why;
  for (auto until = std::chrono::steady_clock::now() + kConnectWait;
       redis.Connected() == 0 && (why = logged.FirstFailure()).empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (redis.Connected() == 0) {
    std::string where = cfg.RedisSentinels.empty() ? cfg.RedisEndpoint.Where() : "the primary of " + cfg.RedisMaster;
    fail("shared level: cannot connect to " + where + ": " +
         (why.empty() ? "no answer within " + std::to_string(kConnectWait.count()) + "s" : why));
    return 1;
  }
  fleet::KeyScheme keys(cfg.RedisPrefix, cfg.RedisKey);
  std::string key = keyFor(indicator);
  Status st = net.Run(fleet::ForgetEverywhere(redis, keys, key, korvo::Deadline::After(kOperationTimeout)));
  if (!st) {
    fail("shared level: " + st.error().Message());
    return 1;
  }
  std::printf("forgotten %s on every host of the fleet\n", key.c_str());
  return 0;
}

int forgetConfigured(const std::string& configPath, const std::string& indicator) {
  auto cfg = korvo::config::Load(configPath);
  if (!cfg) {
    fail(cfg.error().Message());
    return 1;
  }
  if (cfg->SharedLevel()) return forgetEverywhere(*cfg, indicator);
  return forget(cfg->CachePath, indicator);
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
  if (cmd == "forget" && args.size() == 3 && (args[0] == "-config" || args[0] == "--config")) {
    return forgetConfigured(args[1], args[2]);
  }
  if (cmd == "forget" && args.size() == 2) return forget(args[0], args[1]);
  return usage();
}
