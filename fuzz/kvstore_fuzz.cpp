// Opens arbitrary bytes as a store file, then looks up and walks everything, runs the checker
// and commits a small write: the store must answer with errors, never crash or read outside
// the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kvstore/check.h"
#include "kvstore/db.h"
#include "kvstore/mem_io.h"

using namespace korvo;
using namespace korvo::kvstore;

namespace {

void walk(Bucket& b, int depth) {
  std::vector<std::string> keys, children;
  (void)b.ForEachElem([&](std::string_view k, std::string_view, bool nested) -> Status {
    if (keys.size() < 64) keys.emplace_back(k);
    if (nested && children.size() < 8) children.emplace_back(k);
    return {};
  });
  for (const auto& k : keys) (void)b.Get(k);
  (void)b.Get("");
  (void)b.Get("zzzz");
  if (depth > 3) return;
  for (const auto& c : children) {
    if (Bucket* child = b.GetBucket(c)) walk(*child, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  MemFS fs(1024);
  fs.SetContents("db", std::string(reinterpret_cast<const char*>(data), size));
  Options o;
  o.IO = &fs;
  auto db = DB::Open("db", 0600, o);
  if (!db) return 0;
  (void)(*db)->View([](Tx& tx) -> Status {
    (void)Check(tx);
    walk(tx.Root(), 0);
    return {};
  });
  (void)(*db)->Update([](Tx& tx) -> Status {
    auto b = tx.CreateBucketIfNotExists("ioc_cache");
    if (!b) return Fail(b.error());
    for (int i = 0; i < 20; ++i) (void)(*b)->Put(std::string(1 + i % 7, char('a' + i)), std::string(size_t(i) * 37, 'v'));
    (void)(*b)->Delete("a");
    return {};
  });
  (void)(*db)->View([](Tx& tx) -> Status {
    (void)Check(tx);
    return {};
  });
  return 0;
}
