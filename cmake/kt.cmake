# kt_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per component; headers under include/, sources under src/.
function(kt_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# kt_test(<name> SOURCES ... DEPS ... [INCLUDES ...] [LABELS ...])
# A GoogleTest executable beside its library; each test case becomes one ctest test,
# with the given ctest labels. INCLUDES are private include folders (test fixtures, a
# library's src/ for its internals). Nothing is declared when tests are off, so callers
# need no guard. Label "threads": the tests of components that run coroutine loops on
# many threads; they also run under ThreadSanitizer (target kt_threads_tests).
function(kt_test name)
  if(NOT KT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;INCLUDES;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(KT_SANITIZE)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/sanitizer_options.cpp)
  endif()
  if("threads" IN_LIST ARG_LABELS)
    add_dependencies(kt_threads_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 LABELS "${ARG_LABELS}")
endfunction()
