#pragma once

#include <string>
#include <system_error>

namespace tavrel {

// A failure of the network layer: the system's error code (errno values in the system
// category, asio's own codes for end of stream and the like). description() is the text that
// log lines and drop reasons carry, e.g. "Connection refused".
struct NetError {
  std::error_code code;

  std::string description() const { return code.message(); }
  bool is(std::errc condition) const { return code == std::make_error_condition(condition); }
  bool operator==(const NetError&) const = default;

  static NetError fromErrno(int value) { return NetError{std::error_code(value, std::system_category())}; }
  static NetError of(std::errc condition) { return NetError{std::make_error_code(condition)}; }
};

}  // namespace tavrel
