#include "platform/urlopen/linux/spawned_url_opener.h"

#include "platform/system/spawn_program.h"

namespace tavrel {

std::expected<void, UrlOpenError> SpawnedUrlOpener::open(const std::string& url) {
  if (!isWellFormed(url)) return std::unexpected(UrlOpenError::malformed);
  // The URL is one argument of its own: a scheme check already keeps out a leading "-".
  if (spawnProgram({options_.program, url}, {.waitForExit = options_.waitForExit})) return {};
  return std::unexpected(UrlOpenError::unavailable);
}

}  // namespace tavrel
