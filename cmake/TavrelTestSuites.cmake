# Each GoogleTest suite of a test program is one CTest test, run as `program
# --gtest_filter=Suite.*`. One process per test case cost about a second of sanitizer start-up
# and leak checking each, more than most tests themselves; a suite in one process keeps the
# parallelism of `ctest -j` and names what failed. The suites are listed after each build of
# the program, as GoogleTest's own discovery does for single tests.
set(TAVREL_LIST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TavrelListSuites.cmake)

# tavrel_add_test_suites(TARGET [ENVIRONMENT VAR=VALUE...])
function(tavrel_add_test_suites target)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT" ${ARGN})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  add_custom_command(
    TARGET ${target} POST_BUILD
    BYPRODUCTS "${base}_tests.cmake"
    COMMAND "${CMAKE_COMMAND}" -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
            -D "CTEST_FILE=${base}_tests.cmake" -D "TEST_ENVIRONMENT=${ARG_ENVIRONMENT}"
            -D "BUILD_ROOT=${CMAKE_BINARY_DIR}"
            -P "${TAVREL_LIST_SUITES_SCRIPT}"
    VERBATIM)
  file(WRITE "${base}_include.cmake"
       "if(EXISTS \"${base}_tests.cmake\")\n"
       "  include(\"${base}_tests.cmake\")\n"
       "else()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()
