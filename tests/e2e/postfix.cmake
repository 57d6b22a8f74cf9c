# A real Postfix in front of the built agent, in private namespaces (needs root; skips otherwise).
add_executable(postfix_e2e_test ${CMAKE_CURRENT_LIST_DIR}/postfix_test.cpp)
target_link_libraries(postfix_e2e_test PRIVATE korvo_testing OpenSSL::Crypto GTest::gtest_main)
target_compile_definitions(postfix_e2e_test PRIVATE KORVO_AGENT_BINARY="$<TARGET_FILE:korvo-agent>"
                                                   KORVO_E2E_SOURCE_DIR="${CMAKE_CURRENT_LIST_DIR}"
                                                   KORVO_PACKAGED_CONFIG="${CMAKE_SOURCE_DIR}/packaging/agent.yml")
add_dependencies(postfix_e2e_test korvo-agent)
# Only the outer test is registered: it runs the others inside the namespaces it makes.
gtest_discover_tests(postfix_e2e_test TEST_FILTER "PostfixEndToEnd.*" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
