// The store against LMDB and SQLite (WAL, synchronous=FULL) on the verdict cache's workload, in
// one run on the same disk. Every figure is printed as one line
//   FIGURE name korvo=VALUE lmdb=VALUE sqlite=VALUE unit=UNIT
// at the end of the output, so runs can be compared line by line.
//
//   kvstore_bench [--dir DIR] [--entries N] [--puts N] [--gets N] [--only korvo|lmdb|sqlite]
//
// The stores take turns, put by put and in rounds of gets, so that noise on a shared machine
// hits all of them alike.
//
// DIR (default: the current directory) must be on the disk under test; the files are removed
// afterwards.
#include <fmt/format.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kvstore/db.h"

namespace {

using Clock = std::chrono::steady_clock;

// Entries per transaction when filling a store. A cache fills one entry at a time; small batches
// leave the free-page list about as short as that would, while keeping the set-up quick.
constexpr uint64_t kLoadBatch = 500;
namespace kv = korvo::kvstore;

// Every failed check ends the program here with status 1. std::exit does not unwind the stack, so
// runAll's closing cleanup is skipped and the bench files stay in DIR until a later run over the
// same stores removes them at its start.
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "kvstore_bench: %s\n", msg.c_str());
  std::exit(1);
}

// Builds a 64-digit hex key. The two products scatter consecutive indices over the key space, so
// puts land in random order, while the plain index in the last 16 digits keeps keys distinct. For
// i = 0, a is 0 and the key starts and ends with 16 zeros, with b twice in between.
std::string hexKey(uint64_t i) {
  uint64_t a = i * 0x9E3779B97F4A7C15ull, b = (i + 1) * 0xC2B2AE3D27D4EB4Full;
  return fmt::format("{:016x}{:016x}{:016x}{:016x}", a, b, a ^ b, i);
}

// About 250 bytes of the JSON the cache stores.
std::string jsonValue(uint64_t i) {
  // The value follows from the index alone, so all stores receive the same bytes. For i = 150 it
  // holds malicious true, 53 campaigns (150 % 97), score 0.50 and a time fraction of 000000150.
  return fmt::format(
      R"({{"malicious":{},"reason":"listed by the reputation service","category":"phishing","decision_source":"api","verdict":"block","decision_rationale":"seen in {} campaigns","score":"0.{:02d}","confidence":"high","cached_at":"2026-12-15T12:00:00.{:09d}Z"}})",
      i % 2 == 0, i % 97, i % 100, i % 1000000000);
}

// One store under test.
class Store {
 public:
  // Entry owns its store through this base class, so the virtual destructor is what lets reset()
  // close the underlying database.
  virtual ~Store() = default;
  virtual void Put(const std::string& k, const std::string& v) = 0;                 // one durable transaction
  virtual void Load(uint64_t from, uint64_t to) = 0;                                // bulk, few transactions
  // Returns false when the key is not found and leaves out as it was; on a hit out is overwritten
  // with a copy of the value.
  virtual bool Get(const std::string& k, std::string& out) = 0;                      // one read transaction
  // Deletes the first, third, fifth and so on in iteration order and returns how many went: 5
  // entries lose 3, 4 entries lose 2.
  virtual uint64_t SweepHalf() = 0;                                                  // one transaction
  // getRound calls this at the start of each reading thread when more than one reads. The empty
  // default serves stores whose threads share one handle.
  virtual void NewThread() {}
  virtual uint64_t FileSize() = 0;
};

// A file that cannot be examined counts as 0 bytes, so a missing log simply adds nothing to a sum.
uint64_t sizeOf(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

class Korvo final : public Store {
 public:
  explicit Korvo(const std::string& path) : path_(path) {
    auto db = kv::DB::Open(path, 0600, kv::Options{});
    if (!db) die("korvo open: " + db.error().Message());
    db_ = std::move(*db);
    // The bucket must exist before anything else runs: the other methods use the result of
    // GetBucket without testing it.
    check(db_->Update([](kv::Tx& tx) -> korvo::Status {
      auto b = tx.CreateBucketIfNotExists("ioc_cache");
      return b ? korvo::Status{} : korvo::Fail(b.error());
    }));
  }
  void Put(const std::string& k, const std::string& v) override {
    check(db_->Update([&](kv::Tx& tx) { return tx.GetBucket("ioc_cache")->Put(k, v); }));
  }
  void Load(uint64_t from, uint64_t to) override {
    // Each pass commits one batch. Loading 0 to 1200 starts batches at 0, 500 and 1000, and
    // std::min ends the last one at 1200.
    for (uint64_t s = from; s < to; s += kLoadBatch) {
      check(db_->Update([&](kv::Tx& tx) -> korvo::Status {
        kv::Bucket* b = tx.GetBucket("ioc_cache");
        for (uint64_t i = s; i < std::min(to, s + kLoadBatch); ++i) {
          // Returning the error from the callback hands it to Update, and check then ends the run.
          if (auto st = b->Put(hexKey(i), jsonValue(i)); !st) return st;
        }
        return {};
      }));
    }
  }
  bool Get(const std::string& k, std::string& out) override {
    bool found = false;
    check(db_->View([&](kv::Tx& tx) -> korvo::Status {
      auto v = tx.GetBucket("ioc_cache")->Get(k);
      if (v) {
        // The value is copied to the caller's string while the read transaction is still open.
        out.assign(*v);
        found = true;
      }
      return {};
    }));
    return found;
  }
  uint64_t SweepHalf() override {
    uint64_t n = 0;
    check(db_->Update([&](kv::Tx& tx) -> korvo::Status {
      kv::Bucket* b = tx.GetBucket("ioc_cache");
      // Keys are gathered first and deleted after ForEach has returned, so the bucket is not
      // changed while it is being walked. The gathering is part of the timed sweep, as in the
      // other stores.
      std::vector<std::string> doomed;
      bool odd = false;
      auto st = b->ForEach([&](std::string_view k, std::string_view) -> korvo::Status {
        // The flag flips before it is tested, so the first key is taken and the second is kept.
        if ((odd = !odd)) doomed.emplace_back(k);
        return {};
      });
      if (!st) return st;
      for (const auto& k : doomed) {
        if (auto s = b->Delete(k); !s) return s;
      }
      n = doomed.size();
      return {};
    }));
    return n;
  }
  uint64_t FileSize() override { return sizeOf(path_); }

 private:
  static void check(const korvo::Status& st) {
    if (!st) die("korvo: " + st.error().Message());
  }
  std::string path_;
  std::unique_ptr<kv::DB> db_;
};

class Lmdb final : public Store {
 public:
  explicit Lmdb(const std::string& path) : path_(path) {
    check(mdb_env_create(&env_), "env_create");
    // The map size is LMDB's upper limit for the database, here 4 GiB. A load that outgrows it
    // makes mdb_put fail, which ends the run.
    check(mdb_env_set_mapsize(env_, size_t(4) << 30), "set_mapsize");
    check(mdb_env_set_maxreaders(env_, 126), "set_maxreaders");
    // MDB_NOSUBDIR makes path the data file itself, with its lock file at path plus "-lock";
    // FileSize and cleanup rely on both names. MDB_NOTLS ties reader slots to transactions instead
    // of threads.
    check(mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600), "env_open");
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    // A null name opens the unnamed main database. The handle can be used by later transactions
    // once this one has committed.
    check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "dbi_open");
    check(mdb_txn_commit(txn), "commit");
  }
  ~Lmdb() override { mdb_env_close(env_); }
  void Put(const std::string& k, const std::string& v) override {
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    // MDB_val has no const form, hence the casts; mdb_put copies from these buffers and does not
    // write to them.
    MDB_val key{k.size(), const_cast<char*>(k.data())}, val{v.size(), const_cast<char*>(v.data())};
    check(mdb_put(txn, dbi_, &key, &val, 0), "put");
    check(mdb_txn_commit(txn), "commit");
  }
  void Load(uint64_t from, uint64_t to) override {
    for (uint64_t s = from; s < to; s += kLoadBatch) {
      MDB_txn* txn;
      check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
      for (uint64_t i = s; i < std::min(to, s + kLoadBatch); ++i) {
        std::string k = hexKey(i), v = jsonValue(i);
        MDB_val key{k.size(), k.data()}, val{v.size(), v.data()};
        check(mdb_put(txn, dbi_, &key, &val, 0), "put");
      }
      check(mdb_txn_commit(txn), "commit");
    }
  }
  bool Get(const std::string& k, std::string& out) override {
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "txn_begin");
    MDB_val key{k.size(), const_cast<char*>(k.data())}, val;
    int rc = mdb_get(txn, dbi_, &key, &val);
    // The returned pointer leads into the memory map and is valid only until the transaction ends,
    // so the copy has to come before the abort.
    if (rc == 0) out.assign(static_cast<const char*>(val.mv_data), val.mv_size);
    // Aborting is enough to end a read-only transaction, as there is nothing to commit. It runs on
    // a miss too, which frees the reader slot.
    mdb_txn_abort(txn);
    return rc == 0;
  }
  uint64_t SweepHalf() override {
    MDB_txn* txn;
    MDB_cursor* cur;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    check(mdb_cursor_open(txn, dbi_, &cur), "cursor_open");
    std::vector<std::string> doomed;
    MDB_val k, v;
    bool odd = false;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      // The key is copied because the cursor's pointer refers to database pages that the deletes
      // below may change.
      if ((odd = !odd)) doomed.emplace_back(static_cast<const char*>(k.mv_data), k.mv_size);
    }
    mdb_cursor_close(cur);
    for (auto& d : doomed) {
      // The database was opened without duplicate keys, so a null data argument removes the whole
      // entry.
      MDB_val key{d.size(), d.data()};
      check(mdb_del(txn, dbi_, &key, nullptr), "del");
    }
    check(mdb_txn_commit(txn), "commit");
    return doomed.size();
  }
  uint64_t FileSize() override { return sizeOf(path_); }

 private:
  static void check(int rc, const char* what) {
    if (rc != 0) die(fmt::format("lmdb {}: {}", what, mdb_strerror(rc)));
  }
  std::string path_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// The main connection does the writes, the sweep and single-threaded reads through put_ and get_.
// When several threads read, each has its own connection in threads_, which stays open until the
// store is destroyed.
class Sqlite final : public Store {
 public:
  explicit Sqlite(const std::string& path) : path_(path) {
    db_ = open();
    exec(db_, "CREATE TABLE IF NOT EXISTS ioc_cache (k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID");
    put_ = prepare(db_, "INSERT OR REPLACE INTO ioc_cache (k, v) VALUES (?1, ?2)");
    get_ = prepare(db_, "SELECT v FROM ioc_cache WHERE k = ?1");
  }
  ~Sqlite() override {
    for (auto& c : threads_) {
      // Statements are finalized before their connection is closed, because sqlite3_close refuses
      // a connection that still has prepared statements.
      sqlite3_finalize(c.get);
      sqlite3_close(c.db);
    }
    sqlite3_finalize(put_);
    sqlite3_finalize(get_);
    sqlite3_close(db_);
  }
  // No BEGIN is in force here, so SQLite commits the statement by itself and each put is one
  // transaction.
  void Put(const std::string& k, const std::string& v) override { bindRun(put_, k, &v); }
  void Load(uint64_t from, uint64_t to) override {
    for (uint64_t s = from; s < to; s += kLoadBatch) {
      // The explicit transaction keeps the inserts of a batch from being committed one by one.
      exec(db_, "BEGIN");
      for (uint64_t i = s; i < std::min(to, s + kLoadBatch); ++i) {
        std::string v = jsonValue(i);
        // The temporary key lives until bindRun returns, which is long enough since the statement
        // is stepped and reset inside it.
        bindRun(put_, hexKey(i), &v);
      }
      exec(db_, "COMMIT");
    }
  }
  bool Get(const std::string& k, std::string& out) override {
    sqlite3_stmt* st = mine();
    sqlite3_bind_text(st, 1, k.data(), int(k.size()), SQLITE_STATIC);
    bool found = false;
    if (sqlite3_step(st) == SQLITE_ROW) {
      out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), size_t(sqlite3_column_bytes(st, 0)));
      found = true;
    }
    // The reset ends the implicit read transaction and readies the statement for the next bind. It
    // comes after the copy because it invalidates the blob pointer.
    sqlite3_reset(st);
    return found;
  }
  void NewThread() override {
    // Each reading thread gets its own connection, as SQLite wants.
    std::lock_guard lk(mu_);
    Conn c;
    c.db = open();
    c.get = prepare(c.db, "SELECT v FROM ioc_cache WHERE k = ?1");
    threads_.push_back(c);
    // std::list does not move its elements on push_back, so the pointers held by other threads
    // stay valid as connections are added. The lock covers the list itself, since reading threads
    // arrive here at the same time.
    tl() = &threads_.back();
  }
  uint64_t SweepHalf() override {
    exec(db_, "BEGIN");
    sqlite3_stmt* all = prepare(db_, "SELECT k FROM ioc_cache ORDER BY k");
    // As in the other stores, the keys are copied and the SELECT is finalized before the first
    // DELETE.
    std::vector<std::string> doomed;
    bool odd = false;
    while (sqlite3_step(all) == SQLITE_ROW) {
      if ((odd = !odd)) doomed.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(all, 0)), size_t(sqlite3_column_bytes(all, 0)));
    }
    sqlite3_finalize(all);
    sqlite3_stmt* del = prepare(db_, "DELETE FROM ioc_cache WHERE k = ?1");
    for (auto& d : doomed) bindRun(del, d, nullptr);
    sqlite3_finalize(del);
    exec(db_, "COMMIT");
    return doomed.size();
  }
  uint64_t FileSize() override {
    // Checkpoint first so the figure is the database file, not a growing log.
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    // The log is added after the checkpoint so that anything left in it still counts.
    return sizeOf(path_) + sizeOf(path_ + "-wal");
  }

 private:
  struct Conn {
    sqlite3* db = nullptr;
    sqlite3_stmt* get = nullptr;
  };
  // One slot per thread, null at first. getRound starts new threads each round, so none inherits a
  // connection from an earlier one.
  static Conn*& tl() {
    thread_local Conn* c = nullptr;
    return c;
  }
  // A thread that has not called NewThread falls back to the main connection's statement, which is
  // the path taken when a single thread reads.
  sqlite3_stmt* mine() { return tl() ? tl()->get : get_; }
  sqlite3* open() {
    sqlite3* db;
    // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so the callers must
    // see to it that two threads do not use one connection at once.
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      die("sqlite open");
    }
    exec(db, "PRAGMA journal_mode=WAL");
    // With WAL, FULL syncs the log at each commit, which is what makes a put durable. The setting
    // belongs to the connection, so it is repeated for each one opened.
    exec(db, "PRAGMA synchronous=FULL");
    // A locked database is retried for up to 5000 ms before the call fails.
    sqlite3_busy_timeout(db, 5000);
    return db;
  }
  static void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(fmt::format("sqlite {}: {}", sql, err ? err : "?"));
  }
  static sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* st;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(fmt::format("sqlite prepare {}: {}", sql, sqlite3_errmsg(db)));
    return st;
  }
  // Binds, runs and resets a statement that returns no rows. A null v is for the DELETE, which has
  // just the key parameter. SQLITE_STATIC makes no copy, so k and v must outlive the step. The
  // error text comes from db_, so st must belong to that connection.
  void bindRun(sqlite3_stmt* st, const std::string& k, const std::string* v) {
    sqlite3_bind_text(st, 1, k.data(), int(k.size()), SQLITE_STATIC);
    if (v) sqlite3_bind_blob(st, 2, v->data(), int(v->size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) die(fmt::format("sqlite step: {}", sqlite3_errmsg(db_)));
    sqlite3_reset(st);
  }
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  std::mutex mu_;
  std::list<Conn> threads_;
};

// perSec is puts per second of the store's own put time; the percentiles are in microseconds.
struct PutStats {
  double perSec = 0, p50us = 0, p99us = 0;
};

// The results of one store. timePuts and timeGets take a pointer to the member they should fill,
// so one function serves several figures. The zero defaults are what a store that did not run
// reports.
struct Figures {
  PutStats putEmpty, put100k;
  double get1 = 0, get2 = 0, sweepMs = 0;
  uint64_t size = 0;
};

struct Entry {
  std::string name;
  // Opens a store at the given path; runAll calls it once for the empty store and once for the
  // full one.
  std::function<std::unique_ptr<Store>(const std::string&)> make;
  std::unique_ptr<Store> store;
  Figures f;
  // Latencies of the current timePuts call in microseconds, sorted in place at its end.
  std::vector<double> lat;
  double putSecs = 0, getSecs = 0;
};

// Durable puts, one transaction each, taking turns between the stores so that a noisy disk or
// neighbour hits all of them alike.
void timePuts(std::vector<Entry>& es, uint64_t base, uint64_t n, PutStats Figures::*out) {
  for (auto& e : es) {
    e.lat.clear();
    e.putSecs = 0;
  }
  for (uint64_t i = 0; i < n; ++i) {
    // Key and value are built before the clock starts, and once for all stores, so their cost is
    // not measured.
    std::string k = hexKey(base + i), v = jsonValue(base + i);
    for (auto& e : es) {
      auto t0 = Clock::now();
      e.store->Put(k, v);
      double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      e.lat.push_back(us);
      // Only this store's own time is summed, so the turns of the others do not lower its rate:
      // 1000 puts that took 2 s in all give 500 per second.
      e.putSecs += us / 1e6;
    }
  }
  for (auto& e : es) {
    std::sort(e.lat.begin(), e.lat.end());
    // With 1000 sorted latencies p50 is the one at index 500 and p99 the one at index 990.
    e.f.*out = {double(n) / e.putSecs, e.lat[e.lat.size() / 2], e.lat[std::min(e.lat.size() - 1, e.lat.size() * 99 / 100)]};
  }
}

// Runs one round of random reads on one store and returns its wall time in seconds.
double getRound(Store& s, uint64_t entries, uint64_t perThread, int threads, uint64_t seed) {
  std::atomic<uint64_t> misses{0};
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      if (threads > 1) s.NewThread();
      // The seed depends on round and thread alone, so every store gets the same key sequence:
      // round 3, thread 1 uses 49.
      std::mt19937_64 rng(seed * 16 + uint64_t(t));
      std::string out;
      for (uint64_t i = 0; i < perThread; ++i) {
        // Indices stay below entries, the range Load filled, so a miss means a broken store and
        // ends the run after the join.
        if (!s.Get(hexKey(rng() % entries), out)) ++misses;
      }
    });
  }
  for (auto& t : ts) t.join();
  if (misses) die("a get missed");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Point reads in rounds that take turns between the stores.
void timeGets(std::vector<Entry>& es, uint64_t entries, uint64_t perThread, int threads, double Figures::*out) {
  const int rounds = 10;
  for (auto& e : es) e.getSecs = 0;
  for (int r = 0; r < rounds; ++r) {
    for (auto& e : es) e.getSecs += getRound(*e.store, entries, perThread / rounds, threads, uint64_t(r));
  }
  for (auto& e : es) e.f.*out = double(perThread / rounds * rounds) * threads / e.getSecs;
}

// Runs the phases in a fixed order: puts into empty stores, reopening and bulk load, puts into the
// full stores, reads, then the sweep. The reads and the sweep need the loaded entries, and the
// sweep comes last because it removes half of them.
void runAll(std::vector<Entry>& es, const std::string& dir, uint64_t entries, uint64_t puts, uint64_t gets) {
  auto pathOf = [&](const Entry& e, const char* what) { return dir + "/bench-" + e.name + "-" + what; };
  auto cleanup = [&] {
    for (auto& e : es) {
      for (const char* what : {"empty", "full"}) {
        // The suffixes cover the data file, LMDB's lock file and SQLite's log and shared memory
        // file. Removing a file that does not exist is not an error.
        for (const char* ext : {"", "-lock", "-wal", "-shm"}) std::filesystem::remove(pathOf(e, what) + ext);
      }
    }
  };
  // Files left by an aborted run would otherwise make the empty stores start with data.
  cleanup();
  for (auto& e : es) e.store = e.make(pathOf(e, "empty"));
  // Indices from 2^40 up lie far above the loaded range, so these puts add new keys instead of
  // replacing loaded ones.
  timePuts(es, uint64_t(1) << 40, puts, &Figures::putEmpty);
  for (auto& e : es) {
    // Closes the empty store before the next one opens; a plain assignment would open the new one
    // first.
    e.store.reset();
    e.store = e.make(pathOf(e, "full"));
    e.store->Load(0, entries);
    // The size is taken right after the load, before the timed puts add to the file.
    e.f.size = e.store->FileSize();
  }
  timePuts(es, uint64_t(1) << 40, puts, &Figures::put100k);
  timeGets(es, entries, gets, 1, &Figures::get1);
  timeGets(es, entries, gets, 2, &Figures::get2);
  for (auto& e : es) {
    auto t0 = Clock::now();
    uint64_t n = e.store->SweepHalf();
    e.f.sweepMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // The stores also hold the timed puts by now: 100000 entries and 1000 puts leave 101000 keys,
    // of which 50500 go, above the required 50000.
    if (n < entries / 2) die(e.name + ": sweep deleted too little");
    // Closes the store before cleanup removes its files.
    e.store.reset();
  }
  cleanup();
  for (auto& e : es) {
    const Figures& f = e.f;
    std::printf("%-7s put_empty %8.0f/s p50 %7.0f us p99 %7.0f us | put_100k %8.0f/s p50 %7.0f us p99 %7.0f us\n",
                e.name.c_str(), f.putEmpty.perSec, f.putEmpty.p50us, f.putEmpty.p99us, f.put100k.perSec, f.put100k.p50us,
                f.put100k.p99us);
    std::printf("%-7s get_1t %10.0f/s get_2t %10.0f/s sweep %8.1f ms size %llu bytes\n", e.name.c_str(), f.get1, f.get2,
                f.sweepMs, (unsigned long long)f.size);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".";
  uint64_t entries = 100000, puts = 1000, gets = 500000;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the option's value and moves i past it, so the loop does not read the value as an
    // option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--dir") dir = next();
    else if (a == "--entries") entries = std::stoull(next());
    else if (a == "--puts") puts = std::stoull(next());
    else if (a == "--gets") gets = std::stoull(next());
    else if (a == "--only") only = next();
    else die("usage: kvstore_bench [--dir DIR] [--entries N] [--puts N] [--gets N] [--only korvo|lmdb|sqlite]");
  }
  std::printf("kvstore_bench: %llu entries, %llu durable puts, %llu gets per thread, in %s\n", (unsigned long long)entries,
              (unsigned long long)puts, (unsigned long long)gets, dir.c_str());
  std::vector<Entry> es;
  if (only.empty() || only == "korvo") es.push_back(Entry{"korvo", [](const std::string& p) { return std::make_unique<Korvo>(p); }, nullptr, {}, {}, 0, 0});
  if (only.empty() || only == "lmdb") es.push_back(Entry{"lmdb", [](const std::string& p) { return std::make_unique<Lmdb>(p); }, nullptr, {}, {}, 0, 0});
  if (only.empty() || only == "sqlite") es.push_back(Entry{"sqlite", [](const std::string& p) { return std::make_unique<Sqlite>(p); }, nullptr, {}, {}, 0, 0});
  if (es.empty()) die("--only takes korvo, lmdb or sqlite");
  runAll(es, dir, entries, puts, gets);
  // A store left out by --only yields zeros, so the FIGURE lines keep their three columns.
  auto fig = [&](const char* name) -> Figures {
    for (auto& e : es) {
      if (e.name == name) return e.f;
    }
    return {};
  };
  Figures k = fig("korvo"), l = fig("lmdb"), s = fig("sqlite");
  auto line = [](const char* name, double a, double b, double c, const char* unit) {
    std::printf("FIGURE %s korvo=%.0f lmdb=%.0f sqlite=%.0f unit=%s\n", name, a, b, c, unit);
  };
  line("put_empty", k.putEmpty.perSec, l.putEmpty.perSec, s.putEmpty.perSec, "puts/s");
  line("put_100k", k.put100k.perSec, l.put100k.perSec, s.put100k.perSec, "puts/s");
  line("get_1t", k.get1, l.get1, s.get1, "gets/s");
  line("get_2t", k.get2, l.get2, s.get2, "gets/s");
  line("sweep_100k", k.sweepMs, l.sweepMs, s.sweepMs, "ms");
  line("size_100k", double(k.size), double(l.size), double(s.size), "bytes");
  return 0;
}
