#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

// The process's environment variables.
struct Environment {
  // The variable's value; none when it is not set (an empty value is a value).
  static std::optional<std::string> variable(std::string_view name);
  // True when the variable is set to exactly `value`.
  static bool isSetTo(std::string_view name, std::string_view value);

  Environment() = delete;
};

}  // namespace tavrel
