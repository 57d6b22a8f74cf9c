# kvstore_bench: the store side by side with LMDB and SQLite on the verdict cache's workload.
# Run: build/release/bench/kvstore_bench [--dir DIR] [--entries N] [--puts N]
if(TARGET PkgConfig::LMDB AND TARGET SQLite::SQLite3)
  add_executable(kvstore_bench kvstore_bench.cpp)
  target_link_libraries(kvstore_bench PRIVATE korvo_kvstore PkgConfig::LMDB SQLite::SQLite3 Threads::Threads)
endif()
