#include "tests/support/xvfb_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tavrel::testing {

namespace {

std::string socketPath(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }

bool looksFree(int number) {
  namespace fs = std::filesystem;
  std::error_code error;
  return !fs::exists(socketPath(number), error) &&
         !fs::exists("/tmp/.X" + std::to_string(number) + "-lock", error);
}

// True once the server accepts connections on its local socket.
bool answers(int number) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto path = socketPath(number);
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The X server that holds display `number`, from its lock file (the pid in text).
std::optional<pid_t> lockHolder(int number) {
  std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
  long pid = 0;
  if (!(lock >> pid)) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace

std::optional<XvfbServer> XvfbServer::start(const Options& options, double timeoutSeconds) {
  if (!programPath("Xvfb")) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  // Spread the first guess by process so that test programs running side by side rarely
  // race for one number; a lost race shows as Xvfb exiting at once, and the next is tried.
  int number = 200 + static_cast<int>(::getpid() % 500);
  for (int attempt = 0; attempt < 50 && std::chrono::steady_clock::now() < deadline; ++attempt, ++number) {
    if (!looksFree(number)) continue;
    std::vector<std::string> argv = {"Xvfb", ":" + std::to_string(number), "-screen", "0",
                                     std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                                         std::to_string(options.depth),
                                     "-nolisten", "tcp", "-noreset", "+extension", "RANDR"};
    argv.insert(argv.end(), options.extraArguments.begin(), options.extraArguments.end());
    auto process = ChildProcess::start(argv);
    if (!process) return std::nullopt;
    while (std::chrono::steady_clock::now() < deadline) {
      // Another test may have won the number a moment earlier: the answer must come from ours.
      if (answers(number) && lockHolder(number) == process->pid()) return XvfbServer(std::move(*process), number);
      if (!process->running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return std::nullopt;
}

}  // namespace tavrel::testing
