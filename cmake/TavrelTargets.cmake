# One library per top-level folder. Sources are found by glob so that parallel work on
# separate files never has to touch a CMakeLists: `*_test.cpp` files and the test benches in
# `testing/` folders form the folder's test program, `main.cpp` files belong to programs,
# `sim/` and `linux/` backends are part of the library.
# g++ 12 reports false -Wrestrict positives inside std::string at -O3, and in the release build
# false -Wstringop-overflow, -Wstringop-overread and -Warray-bounds ones too (a string assigned
# from a literal after a length test reads as a copy of up to 2^64 bytes, a short string's
# buffer as read past its end); the checking build keeps those three.
set(TAVREL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-restrict
    $<$<CONFIG:Release>:-Wno-stringop-overflow$<SEMICOLON>-Wno-stringop-overread$<SEMICOLON>-Wno-array-bounds>)

function(tavrel_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  # Subfolders that form a library of their own.
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${dir}/${excluded}/")
  endforeach()
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_fuzz\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/testing/")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${TAVREL_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    tavrel_precompile(${name})
    if(TAVREL_UNITY)
      # In a unit every source is an included file, where g++ warns of any type that uses a
      # file-local one; that is what the source meant.
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVREL_UNITY_BATCH})
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  if(TAVREL_TESTS)
    # The test benches are a library of their own, which benchmarks may link too.
    file(GLOB_RECURSE benches CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(FILTER benches INCLUDE REGEX "/testing/[^/]*\\.cpp$")
    if(benches)
      add_library(${name}_testing STATIC ${benches})
      target_compile_options(${name}_testing PRIVATE ${TAVREL_WARNINGS} ${TAVREL_TEST_CODE_OPTIONS})
      target_link_libraries(${name}_testing PUBLIC ${name} tavrel_testing GTest::gtest GTest::gmock)
    endif()
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    foreach(excluded IN LISTS ARG_EXCLUDE)
      list(FILTER tests EXCLUDE REGEX "^${dir}/${excluded}/")
    endforeach()
    if(tests)
      add_executable(${name}_tests ${tests})
      target_compile_options(${name}_tests PRIVATE ${TAVREL_WARNINGS} ${TAVREL_TEST_CODE_OPTIONS})
      target_link_libraries(${name}_tests PRIVATE ${name} tavrel_testing ${ARG_TEST_DEPS}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      tavrel_precompile(${name}_tests TESTS)
      if(TAVREL_UNITY_TESTS)
        set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVREL_UNITY_BATCH})
        target_compile_options(${name}_tests PRIVATE -Wno-subobject-linkage)
      endif()
      if(benches)
        target_link_libraries(${name}_tests PRIVATE ${name}_testing)
      endif()
      tavrel_add_test_suites(${name}_tests ENVIRONMENT "TAVREL_LOG_STDERR=0")
    endif()
  endif()
endfunction()

function(tavrel_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TAVREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# tavrel_compile_alone(TARGET FILE...): sources of this folder that leave the units, because a
# file-local name of theirs clashes with a neighbour's or because they are heavy enough alone.
function(tavrel_compile_alone target)
  list(TRANSFORM ARGN PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
