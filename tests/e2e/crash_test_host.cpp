// A stand-in for the host in the relaunch helper's tests: it keeps crash reports as the host
// does, then ends as its arguments say once the test says so.
//   tavrel-crash-test-host MODE GO_FILE [ONCE_FILE]
//   MODE: segv, abrt (the signal), exit3 (a failure status) or quit (a clean exit), as soon as
//   GO_FILE exists (the test makes it once the helper watches the first copy).
//   With ONCE_FILE, only a copy that finds the file ends that way (it removes the file first);
//   the others wait until a signal ends them.
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/system/crash_marker.h"
#include "platform/system/process_facts.h"

namespace {

// Returns once `file` exists, woken by the folder's changes rather than by a clock.
bool awaitFile(const std::filesystem::path& file) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0) return false;
  const auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  const bool watching = ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) >= 0;
  char events[4096];
  while (watching && !std::filesystem::exists(file)) {
    if (::read(watch, events, sizeof events) < 0 && errno != EINTR) break;
  }
  ::close(watch);
  return std::filesystem::exists(file);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrel;
  if (argc < 3) {
    std::fputs("usage: tavrel-crash-test-host segv|abrt|exit3|quit GO_FILE [ONCE_FILE]\n", stderr);
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path go = argv[2];
  const auto name = ProcessFacts::executablePath().value_or("tavrel-crash-test-host").filename().string();
  if (!CrashMarker::install(CrashMarker::standardFolder(), name)) return 3;
  if (argc > 3) {
    std::error_code error;
    if (!std::filesystem::remove(argv[3], error)) {
      while (true) ::pause();
    }
  }
  if (!awaitFile(go)) return 4;
  if (mode == "segv") ::raise(SIGSEGV);
  if (mode == "abrt") std::abort();
  if (mode == "exit3") return 3;
  return 0;
}
