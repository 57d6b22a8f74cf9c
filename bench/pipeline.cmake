# A whole Check whose indicators are all cached: the policy service's common case.
add_executable(pipeline_bench ${CMAKE_CURRENT_SOURCE_DIR}/pipeline_bench.cpp)
target_link_libraries(pipeline_bench PRIVATE korvo_checker korvo_cache korvo_testing_cache benchmark::benchmark)
