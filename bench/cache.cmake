# The verdict cache's hot path (Get on a warm file, with the record decode) and durable Set.
add_executable(cache_bench ${CMAKE_CURRENT_SOURCE_DIR}/cache_bench.cpp)
target_link_libraries(cache_bench PRIVATE korvo_cache korvo_testing_cache benchmark::benchmark)

# A cache file of N entries for measurements of the whole agent (start-up, memory).
add_executable(cache_fill ${CMAKE_CURRENT_SOURCE_DIR}/cache_fill.cpp)
target_link_libraries(cache_fill PRIVATE korvo_cache)
