# Metric updates on the hot path and whole scrapes of the agent's registry.
add_executable(metrics_bench ${CMAKE_CURRENT_SOURCE_DIR}/metrics_bench.cpp)
target_link_libraries(metrics_bench PRIVATE korvo_metrics benchmark::benchmark)
