# The HTTP check service on loopback with a warm cache, for the wrk load run in
# bench/httpcheck_load.sh.
add_executable(httpcheck_bench_server ${CMAKE_CURRENT_SOURCE_DIR}/httpcheck_server.cpp)
target_link_libraries(httpcheck_bench_server PRIVATE korvo_httpcheck korvo_cache korvo_testing_cache)
