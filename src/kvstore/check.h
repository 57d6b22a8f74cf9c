// The store's consistency checker, for tests and operator tools.
#pragma once

#include <string>
#include <vector>

#include "kvstore/db.h"

namespace korvo::kvstore {

// Verifies every validity rule of the file for the state a transaction sees: every page from 2
// below the high-water mark used exactly once (freelist, reachable tree page, or listed free),
// ids in range, page types, keys ascending and within their branch bounds, key and value sizes,
// bucket nesting, and the file length. Returns one line per problem; empty when the state is
// sound.
std::vector<std::string> Check(Tx& tx);

}  // namespace korvo::kvstore
