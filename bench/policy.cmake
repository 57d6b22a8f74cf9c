# A whole policy request over a Unix socketpair, answered from a warm cache, beside a responder
# that does nothing but answer.
add_executable(policy_bench ${CMAKE_CURRENT_SOURCE_DIR}/policy_bench.cpp)
target_link_libraries(policy_bench PRIVATE korvo_policy korvo_cache korvo_testing_cache benchmark::benchmark_main)
