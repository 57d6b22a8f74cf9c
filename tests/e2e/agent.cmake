# The built korvo-agent end to end: real process, real sockets, local stand-ins for the
# reputation service and DNS.
add_executable(agent_e2e_test ${CMAKE_CURRENT_SOURCE_DIR}/agent_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/harness.cpp)
target_link_libraries(agent_e2e_test PRIVATE korvo_checker korvo_testing GTest::gmock GTest::gtest_main)
target_compile_definitions(agent_e2e_test PRIVATE KORVO_AGENT_BINARY="$<TARGET_FILE:korvo-agent>")
add_dependencies(agent_e2e_test korvo-agent)
gtest_discover_tests(agent_e2e_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
