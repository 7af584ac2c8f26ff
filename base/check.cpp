#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace tavrel::detail {

void checkFailed(std::string_view condition, std::string_view message,
                 const std::source_location& where) {
  std::fprintf(stderr, "%s:%u: %s: check failed: %.*s (%.*s)\n", where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name(),
               static_cast<int>(message.size()), message.data(), static_cast<int>(condition.size()),
               condition.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tavrel::detail
