# One library per top-level folder. Sources are found by glob so that parallel work on
# separate files never has to touch a CMakeLists: `*_test.cpp` files and the test benches in
# `testing/` folders form the folder's test program, `main.cpp` files belong to programs,
# `sim/` and `linux/` backends are part of the library.
# g++ 12 reports false -Wrestrict positives inside std::string at -O3.
set(TAVREL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-restrict)

function(tavrel_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_fuzz\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/testing/")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${TAVREL_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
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
      target_compile_options(${name}_testing PRIVATE ${TAVREL_WARNINGS})
      target_link_libraries(${name}_testing PUBLIC ${name} tavrel_testing GTest::gtest GTest::gmock)
    endif()
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_compile_options(${name}_tests PRIVATE ${TAVREL_WARNINGS})
      target_link_libraries(${name}_tests PRIVATE ${name} tavrel_testing ${ARG_TEST_DEPS}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      if(benches)
        target_link_libraries(${name}_tests PRIVATE ${name}_testing)
      endif()
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
                           PROPERTIES ENVIRONMENT "TAVREL_LOG_STDERR=0")
    endif()
  endif()
endfunction()

function(tavrel_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TAVREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
