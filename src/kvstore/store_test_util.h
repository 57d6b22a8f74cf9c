// Helpers for the store's tests: a store on the in-memory file system, its content flattened for
// comparison with a model, and the consistency check.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvstore/check.h"
#include "kvstore/db.h"
#include "kvstore/mem_io.h"

namespace korvo::kvstore::testutil {

// Opens the store "db" on fs, with o's other settings. With contents, the file holds them first.
StatusOr<std::unique_ptr<DB>> OpenMem(MemFS& fs, Options o = {});
StatusOr<std::unique_ptr<DB>> OpenMem(MemFS& fs, const std::string& contents, Options o = {});

// Everything a state holds, flattened: "bucket/key" -> value for plain values and
// "bucket/child/" -> "" for nested buckets (recursively).
using Flat = std::map<std::string, std::string>;
StatusOr<Flat> Flatten(Tx& tx);
StatusOr<Flat> Flatten(DB& db);

// The checker's findings for the current state (and a failure to read it); empty when sound.
std::vector<std::string> CheckDB(DB& db);

// Fails the running test once per problem the checker finds.
inline void ExpectSound(DB& db, const std::string& where = "") {
  for (const auto& p : CheckDB(db)) ADD_FAILURE() << where << (where.empty() ? "" : ": ") << p;
}

}  // namespace korvo::kvstore::testutil
