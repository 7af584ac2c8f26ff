#include "platform/urlopen/linux/spawned_url_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace tavrel {

std::expected<void, UrlOpenError> SpawnedUrlOpener::open(const std::string& url) {
  if (!isWellFormed(url)) return std::unexpected(UrlOpenError::malformed);
  // The URL is one argument of its own: a scheme check already keeps out a leading "-".
  std::vector<char*> argv = {const_cast<char*>(options_.program.c_str()), const_cast<char*>(url.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t child = -1;
  const int failed = posix_spawnp(&child, options_.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return std::unexpected(UrlOpenError::unavailable);
  if (options_.waitForExit) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return std::unexpected(UrlOpenError::unavailable);
    return {};
  }
  std::thread([child] {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace tavrel
