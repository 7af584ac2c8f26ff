// tavrel-relay: lets hosts behind NAT be reached by their endpoint identifier.
//
//   tavrel-relay [--listen ADDRESS] [--port PORT] [--token-file PATH]
//
// The access token comes from --token-file (mode 0600, one 64-hex token a line) or, failing
// that, from TAVREL_RELAY_TOKEN (tokens separated by commas). Tokens are never printed.
#include <asio.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/system/environment.h"
#include "relay/relay_config.h"
#include "relay/relay_server.h"

namespace {

int usage() {
  std::fputs("usage: tavrel-relay [--listen ADDRESS] [--port PORT] [--token-file PATH]\n"
             "  the access token comes from --token-file (mode 0600) or TAVREL_RELAY_TOKEN\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrel::relay;
  std::string listen = "0.0.0.0";
  std::uint16_t port = kDefaultPort;
  std::string tokenFile;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (argument == "--listen") {
      listen = value;
    } else if (argument == "--port") {
      const int number = std::atoi(value.c_str());
      if (number < 0 || number > 65535 || value.find_first_not_of("0123456789") != std::string::npos) return usage();
      port = static_cast<std::uint16_t>(number);
    } else if (argument == "--token-file") {
      tokenFile = value;
    } else {
      return usage();
    }
  }

  std::expected<std::vector<Token>, std::string> tokens = std::unexpected(std::string(
      "no access token: give --token-file PATH or set TAVREL_RELAY_TOKEN"));
  if (!tokenFile.empty()) {
    tokens = loadTokenFile(tokenFile);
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
  if (auto started = server.start(listen, port); !started) {
    fmt::print(stderr, "tavrel-relay: {}\n", started.error());
    return 1;
  }
  fmt::print(stderr, "relay: listening on {}:{} with {} access token(s)\n", listen, server.port(), tokens->size());
  std::fflush(stderr);

  asio::io_context signals;
  asio::signal_set set(signals, SIGINT, SIGTERM);
  set.async_wait([](const asio::error_code&, int) {});
  signals.run();
  fmt::print(stderr, "relay: stopping\n");
  server.stop();
  return 0;
}
