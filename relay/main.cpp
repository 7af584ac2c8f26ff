// tavrel-relay: lets hosts behind NAT be reached by their endpoint identifier. See --help.
#include <asio.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/system/environment.h"
#include "relay/relay_config.h"
#include "relay/relay_server.h"

int main(int argc, char** argv) {
  using namespace tavrel::relay;
  const auto arguments = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!arguments) {
    fmt::print(stderr, "tavrel-relay: {} (see tavrel-relay --help)\n", arguments.error());
    return 2;
  }
  if (arguments->help) {
    std::fputs(kRelayHelp, stdout);
    return 0;
  }

  std::expected<std::vector<Token>, std::string> tokens = std::unexpected(std::string(
      "no access token: give --token-file PATH or set TAVREL_RELAY_TOKEN"));
  if (!arguments->tokenFile.empty()) {
    tokens = loadTokenFile(arguments->tokenFile);
  } else if (const auto environment = tavrel::Environment::variable("TAVREL_RELAY_TOKEN")) {
    tokens = parseTokenList(*environment);
  }
  if (!tokens) {
    fmt::print(stderr, "tavrel-relay: {}\n", tokens.error());
    return 1;
  }

  RelayServer server(*tokens, RelayLimits{}, [](const std::string& line) {
    fmt::print(stderr, "{}\n", line);
    std::fflush(stderr);
  });
  if (auto started = server.start(arguments->listen, arguments->port); !started) {
    fmt::print(stderr, "tavrel-relay: {}\n", started.error());
    return 1;
  }
  fmt::print(stderr, "relay: listening on {} with {} access token(s)\n", server.localAddress(), tokens->size());
  std::fflush(stderr);

  asio::io_context signals;
  asio::signal_set set(signals, SIGINT, SIGTERM);
  set.async_wait([](const asio::error_code&, int) {});
  signals.run();
  fmt::print(stderr, "relay: stopping\n");
  server.stop();
  return 0;
}
