# The verdict cache's hot path (Get on a warm file, with the record decode) and durable Set.
add_executable(cache_bench ${CMAKE_CURRENT_SOURCE_DIR}/cache_bench.cpp)
target_link_libraries(cache_bench PRIVATE korvo_cache benchmark::benchmark)
