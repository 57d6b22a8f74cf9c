# Every outside library the project links, found once here. scripts/deps installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(Protobuf REQUIRED)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# Redis's wire format only (the shared cache level): the loop does the I/O.
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
# The benchmarks link the test helpers (testing/), which use GoogleTest.
if(KORVO_BUILD_TESTS OR KORVO_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(KORVO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  # The store benchmark's comparison peers: a missing one is an error, not a skipped benchmark.
  pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
  find_package(SQLite3 REQUIRED)
endif()
