# korvo_library(NAME SOURCES ... [DEPS ...]): the static library korvo_NAME of one folder.
function(korvo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(korvo_${name} STATIC ${A_SOURCES})
  target_include_directories(korvo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(korvo_${name} PUBLIC ${A_DEPS})
endfunction()

# korvo_test(NAME SOURCES ... [DEPS ...]): one GoogleTest binary registered with CTest.
function(korvo_test name)
  if(NOT KORVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  # Tests of modules that run threads carry the label "threads" and are also built by the target
  # korvo_threaded_tests: the ThreadSanitizer run in scripts/test builds and runs just those.
  set(props TIMEOUT 300)
  if(name IN_LIST KORVO_THREADED_TESTS)
    list(APPEND props LABELS threads)
    add_dependencies(korvo_threaded_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# korvo_fuzz(NAME SOURCES ... [DEPS ...]): one libFuzzer target (KORVO_FUZZ builds only).
function(korvo_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
