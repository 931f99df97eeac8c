# Unity batches (KT_UNITY, on by default): the sources of each library and test program
# are compiled a few at a time as one translation unit, each batch a generated file that
# includes them. Most of a file's compile time goes into the headers it shares with its
# neighbours (the standard library, fmt, Boost, the record codecs) and into the templates
# they instantiate; a batch parses and instantiates them once, which halves the cost of a
# clean build. The generated files include the sources by paths relative to themselves,
# so two clones with the same build folder name produce the same files and share ccache
# entries. A source in a batch must not rely on its neighbours (every file includes what
# it uses) nor clash with them (names private to a file are unique within its target);
# KT_UNITY=OFF builds every file alone and shows what a batch would hide.
option(KT_UNITY "Compile the sources of each target in batches (faster clean builds)" ON)
set(KT_UNITY_BATCH 16 CACHE STRING "Sources per unity batch")

# kt_unity_sources(<out-var> <target> <sources...>): the sources to give the target,
# batched when KT_UNITY is on. Sources with their own compile options stay alone, as do
# those marked SKIP_UNITY_BUILD_INCLUSION (set in the target's folder before the call).
function(kt_unity_sources out target)
  if(NOT KT_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(result)
  set(batchable)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE)
    get_source_file_property(options ${abs} COMPILE_OPTIONS)
    get_source_file_property(alone ${abs} SKIP_UNITY_BUILD_INCLUSION)
    if(NOT abs MATCHES "\\.cpp$" OR options OR alone)
      list(APPEND result ${abs})
    else()
      list(APPEND batchable ${abs})
    endif()
  endforeach()
  # As few batches as the size allows, of even sizes (17 sources: 9 and 8, not 16 and 1).
  list(LENGTH batchable count)
  math(EXPR batches "(${count} + ${KT_UNITY_BATCH} - 1) / ${KT_UNITY_BATCH}")
  if(batches GREATER 0)
    math(EXPR per_batch "(${count} + ${batches} - 1) / ${batches}")
  endif()
  set(batch)
  set(index 0)
  foreach(abs IN LISTS batchable)
    list(APPEND batch ${abs})
    list(LENGTH batch size)
    if(size EQUAL 1 AND per_batch EQUAL 1)
      list(APPEND result ${batch})  # a lone source stays itself
      set(batch)
    elseif(size EQUAL per_batch)
      _kt_unity_write(file ${target} ${index} ${batch})
      list(APPEND result ${file})
      math(EXPR index "${index} + 1")
      set(batch)
    endif()
  endforeach()
  list(LENGTH batch size)
  if(size EQUAL 1)
    list(APPEND result ${batch})
  elseif(size GREATER 1)
    _kt_unity_write(file ${target} ${index} ${batch})
    list(APPEND result ${file})
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_kt_unity_write out target index)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp)
  set(content "// Generated: a unity batch of ${target}.\n")
  foreach(src IN LISTS ARGN)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_BINARY_DIR}/unity ${src})
    string(APPEND content "#include \"${rel}\"\n")
  endforeach()
  # Written only when it changes, so a new configure rebuilds nothing.
  file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
  # g++ warns when a type of an included file (here: a coroutine frame of a source in the
  # batch) holds a member from an anonymous namespace, since a header included in several
  # translation units would define that type differently in each. Each source is included
  # by exactly one batch, so the warning does not apply.
  set_source_files_properties(${file} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  set(${out} ${file} PARENT_SCOPE)
endfunction()

# kt_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per component; headers under include/, sources under src/.
function(kt_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  kt_unity_sources(sources ${name} ${ARG_SOURCES})
  add_library(${name} STATIC ${sources})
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
  kt_unity_sources(sources ${name} ${ARG_SOURCES})
  add_executable(${name} ${sources})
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
