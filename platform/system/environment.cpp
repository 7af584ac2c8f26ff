#include "platform/system/environment.h"

#include <cstdlib>

namespace tavrel {

std::optional<std::string> Environment::variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

bool Environment::isSetTo(std::string_view name, std::string_view value) {
  const auto current = variable(name);
  return current && *current == value;
}

}  // namespace tavrel
