#include "platform/system/spawn_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

extern char** environ;

namespace tavrel {

bool spawnProgram(const std::vector<std::string>& arguments, SpawnOptions options) {
  if (arguments.empty()) return false;
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.ownSession) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = -1;
  const int failed = posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  if (options.waitForExit) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) != 127;
  }
  std::thread([child] {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

namespace {

// The child's end as a reaping thread saw it, shared with a caller that may have stopped waiting.
struct ProgramChildEnd {
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<int> status;
};

}  // namespace

std::optional<std::string> findProgram(const std::string& program, const std::string& searchPath) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  std::string_view folders = searchPath;
  while (true) {
    const auto colon = folders.find(':');
    std::string folder(folders.substr(0, colon));
    // An empty entry means the current folder, as for the shell.
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

ProgramRun runProgram(const std::vector<std::string>& arguments, const RunOptions& options) {
  if (arguments.empty()) return {};
  std::string program = arguments.front();
  if (options.searchPath) {
    auto found = findProgram(program, *options.searchPath);
    if (!found) return {};
    program = std::move(*found);
  }
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t child = -1;
  const int failed = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return {};

  auto end = std::make_shared<ProgramChildEnd>();
  std::thread([child, end] {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard guard(end->mutex);
    end->status = status;
    end->ended.notify_all();
  }).detach();
  std::unique_lock lock(end->mutex);
  const auto wait = std::chrono::duration<double>(options.waitSeconds < 0 ? 0 : options.waitSeconds);
  if (!end->ended.wait_for(lock, wait, [&] { return end->status.has_value(); })) {
    return {.outcome = ProgramRun::Outcome::running};
  }
  const int status = *end->status;
  if (WIFEXITED(status)) {
    // 127 is what a child that could not run its program reports.
    if (WEXITSTATUS(status) == 127) return {};
    return {.outcome = ProgramRun::Outcome::exited, .exitCode = WEXITSTATUS(status)};
  }
  return {.outcome = ProgramRun::Outcome::signalled};
}

}  // namespace tavrel
