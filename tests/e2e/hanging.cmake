# The built korvo-agent while the reputation service hangs: the breaker, the cap on connections
# to the service, and the blocklist asked in the meantime (private namespaces, as root).
add_executable(hanging_e2e_test ${CMAKE_CURRENT_SOURCE_DIR}/hanging_service_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/harness.cpp)
target_link_libraries(hanging_e2e_test PRIVATE korvo_checker korvo_testing GTest::gmock GTest::gtest_main)
target_compile_definitions(hanging_e2e_test PRIVATE KORVO_AGENT_BINARY="$<TARGET_FILE:korvo-agent>")
add_dependencies(hanging_e2e_test korvo-agent)
gtest_discover_tests(hanging_e2e_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
