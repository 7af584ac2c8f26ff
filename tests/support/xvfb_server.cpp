#include "tests/support/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tavrel::testing {

std::optional<XvfbServer> XvfbServer::start(const Options& options, double timeoutSeconds) {
  if (!programPath("Xvfb")) return std::nullopt;
  // The server picks a free display number itself and writes it to the pipe once it accepts
  // connections, so there is no number to guess and nothing to poll.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", "-screen", "0",
                                   std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                                       std::to_string(options.depth),
                                   "-nolisten", "tcp", "-noreset", "+extension", "RANDR"};
  argv.insert(argv.end(), options.extraArguments.begin(), options.extraArguments.end());
  auto process = ChildProcess::startWithOutput(argv, fds[1]);
  ::close(fds[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (process && text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fds[0], POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[32];
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;  // the server ended before it was ready
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  if (!process || text.find('\n') == std::string::npos) return std::nullopt;
  return XvfbServer(std::move(*process), std::stoi(text));
}

}  // namespace tavrel::testing
