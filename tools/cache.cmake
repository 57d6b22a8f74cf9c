add_executable(korvo-cache ${CMAKE_CURRENT_SOURCE_DIR}/korvo_cache.cpp)
target_link_libraries(korvo-cache PRIVATE korvo_cache korvo_checker korvo_config korvo_kvstore korvo_fleet korvo_redis korvo_net)

korvo_test(korvo_cache_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/korvo_cache_test.cpp
  DEPS korvo_cache korvo_checker korvo_fleet korvo_testing)
if(KORVO_BUILD_TESTS)
  target_compile_definitions(korvo_cache_test PRIVATE KORVO_CACHE_BINARY="$<TARGET_FILE:korvo-cache>")
  add_dependencies(korvo_cache_test korvo-cache)
endif()
