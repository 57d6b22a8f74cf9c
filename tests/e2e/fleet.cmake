# Built agents sharing a redis-server of the test's own: what Redis holds after a run, planted
# verdicts, a fleet-wide forget while they run, and a Redis they cannot use at start.
add_executable(fleet_e2e_test ${CMAKE_CURRENT_SOURCE_DIR}/fleet_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/harness.cpp)
target_link_libraries(fleet_e2e_test PRIVATE korvo_fleet korvo_checker korvo_testing GTest::gmock GTest::gtest_main)
target_compile_definitions(fleet_e2e_test PRIVATE KORVO_AGENT_BINARY="$<TARGET_FILE:korvo-agent>")
add_dependencies(fleet_e2e_test korvo-agent)
gtest_discover_tests(fleet_e2e_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
