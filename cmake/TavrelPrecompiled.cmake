# Precompiled headers: most of a translation unit's time here goes to parsing the standard
# library and the heavy third-party headers (nlohmann-json, asio, fmt, GoogleTest), the same
# text in every file. Each library and test program compiles them once into its own header
# (one per target, since the targets' flags and definitions differ). Only outside headers go
# in: a project header there would reach files that do not include it and hide an upward
# include from the layering test.
option(TAVREL_PCH "Precompile the standard and third-party headers" ON)

set(TAVREL_PCH_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <cmath> <condition_variable> <coroutine>
  <cstddef> <cstdint> <cstring> <deque> <expected> <filesystem> <fstream> <functional> <limits>
  <map> <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view> <system_error>
  <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>)
set(TAVREL_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)

# tavrel_precompile(TARGET [TESTS]): TESTS adds GoogleTest and GoogleMock.
function(tavrel_precompile target)
  if(NOT TAVREL_PCH)
    return()
  endif()
  set(headers ${TAVREL_PCH_HEADERS})
  if("TESTS" IN_LIST ARGN)
    list(APPEND headers ${TAVREL_PCH_TEST_HEADERS})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
