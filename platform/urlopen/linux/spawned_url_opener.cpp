#include "platform/urlopen/linux/spawned_url_opener.h"

#include "platform/urlopen/linux/spawn_program.h"

namespace tavrel {

std::expected<void, UrlOpenError> SpawnedUrlOpener::open(const std::string& url) {
  if (!isWellFormed(url)) return std::unexpected(UrlOpenError::malformed);
  // The URL is one argument of its own: a scheme check already keeps out a leading "-".
  return spawnProgram({options_.program, url}, options_.waitForExit);
}

}  // namespace tavrel
