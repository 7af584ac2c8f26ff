#include "tests/support/xvfb_server.h"

#include <string>

namespace tavrel::testing {

std::optional<XvfbServer> XvfbServer::start(const Options& options, double timeoutSeconds) {
  if (!programPath("Xvfb")) return std::nullopt;
  // The server picks a free display number itself and prints it once it accepts
  // connections, so there is no number to guess and nothing to poll.
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", "-screen", "0",
                                   std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                                       std::to_string(options.depth),
                                   "-nolisten", "tcp", "-noreset", "+extension", "RANDR"};
  argv.insert(argv.end(), options.extraArguments.begin(), options.extraArguments.end());
  auto ready = startAndAwaitReadyLine(argv, timeoutSeconds);
  if (!ready) return std::nullopt;
  return XvfbServer(std::move(ready->process), std::stoi(ready->line));
}

}  // namespace tavrel::testing
