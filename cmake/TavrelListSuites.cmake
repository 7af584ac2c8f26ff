# Run after a test program is built: lists its suites and writes one CTest test per suite.
#   -D TEST_EXECUTABLE=... -D CTEST_FILE=... -D TEST_ENVIRONMENT="A=1;B=2" -D BUILD_ROOT=...
# Each suite is labelled by what it starts: "e2e" for the end-to-end tests (tests/e2e), "real"
# for a suite whose source starts a real part of the desktop (an X server, PipeWire, mutter, a
# D-Bus daemon, the accessibility bus, a network namespace). `scripts/test --stress` runs those.
set(listing_json "${CTEST_FILE}.listing.json")
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests "--gtest_output=json:${listing_json}"
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result
  TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}")
endif()

# The source file of each suite's first test, from the listing's JSON.
set(real_parts "TAVREL_MISSING_PART|TAVREL_REQUIRE_SUITE_MUTTER|XvfbServer|XorgDummyServer|PrivatePipeWire|PrivateMutter|SuiteMutter|PrivateSessionBus|PrivateSystemBus|PrivateBusDaemon|AccessibilityDesktop|NetworkNamespace|BusStandIn|NotificationServerStandIn")
set(labels_of_files "")
if(EXISTS "${listing_json}")
  file(READ "${listing_json}" json)
  file(REMOVE "${listing_json}")
  string(JSON suite_count ERROR_VARIABLE json_error LENGTH "${json}" testsuites)
  if(NOT json_error AND suite_count GREATER 0)
    math(EXPR last "${suite_count} - 1")
    foreach(i RANGE ${last})
      string(JSON name GET "${json}" testsuites ${i} name)
      string(JSON source ERROR_VARIABLE no_file GET "${json}" testsuites ${i} testsuite 0 file)
      # A file compiled on its own is named relative to the build folder, where it was compiled.
      if(NOT no_file AND NOT IS_ABSOLUTE "${source}" AND BUILD_ROOT)
        get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${BUILD_ROOT}")
      endif()
      set(labels "")
      if(NOT no_file AND EXISTS "${source}")
        if(source MATCHES "/tests/e2e/")
          list(APPEND labels e2e)
        endif()
        string(MAKE_C_IDENTIFIER "${source}" key)
        if(NOT DEFINED real_${key})
          file(READ "${source}" text)
          if(text MATCHES "${real_parts}")
            set(real_${key} 1)
          else()
            set(real_${key} 0)
          endif()
        endif()
        if(real_${key})
          list(APPEND labels real)
        endif()
      endif()
      set(suite_labels_${name} "${labels}")
    endforeach()
  endif()
endif()

# A suite is an unindented line ending in '.', perhaps followed by a comment on its type
# parameter ("Suite/0.  # TypeParam = int"); test names are indented under it.
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND script
           "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
           "set_tests_properties([==[${suite}]==] PROPERTIES ENVIRONMENT [==[${TEST_ENVIRONMENT}]==])\n")
    if(suite_labels_${suite})
      string(APPEND script "set_tests_properties([==[${suite}]==] PROPERTIES LABELS [==[${suite_labels_${suite}}]==])\n")
    endif()
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test suite")
endif()
file(WRITE "${CTEST_FILE}" "${script}")
