#include <string>

#include "base/check.h"
#include "base/executor.h"

namespace tavrel::detail {

void requireOn(const Executor& executor, const std::source_location& where) {
  if (executor.isCurrent()) [[likely]]
    return;
  const std::string message = "must run on \"" + std::string(executor.label()) + "\"";
  checkFailed("requireOn(executor)", message, where);
}

void requireOff(const Executor& executor, const std::source_location& where) {
  if (!executor.isCurrent()) [[likely]]
    return;
  checkFailed("!executor.isCurrent()", executor.label(), where);
}

}  // namespace tavrel::detail
