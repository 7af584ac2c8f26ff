#include "tools/tavrel-client/p2p_dial.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/random.h"
#include "base/serial_queue.h"
#include "base/thread_pool.h"
#include "platform/p2p/quic/quic_p2p_network.h"
#include "tools/tavrel-client/dial_outcome.h"
#include "tools/tavrel-client/p2p_client.h"

namespace tavrel {

namespace {

struct DialArguments {
  std::string ticket;
  std::string name = "tavrel-client";
  double seconds = 10;
};

std::optional<DialArguments> parse(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != "--p2p") return std::nullopt;
  DialArguments arguments;
  arguments.ticket = argv[2];
  if (!arguments.ticket.starts_with(P2PTicket::prefix)) return std::nullopt;
  for (int i = 3; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--name" && i + 1 < argc) {
      arguments.name = argv[++i];
    } else if (option == "--seconds" && i + 1 < argc) {
      const std::string_view text = argv[++i];
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), arguments.seconds);
      if (error != std::errc() || end != text.data() + text.size() || !(arguments.seconds > 0)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return arguments;
}


}  // namespace

int runP2PDial(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  if (!arguments) {
    std::fprintf(stderr,
                 "usage: tavrel-client --p2p TICKET [--name N] [--seconds S]\n"
                 "  Dials the host of the connection TICKET (\"tvt1...\") over QUIC with a fresh node key,\n"
                 "  opens the control stream, sends clientCaps with the device name N, answers\n"
                 "  heartbeats and prints every message received and how it came. Ends after S\n"
                 "  seconds (default 10) or when the host ends the connection.\n");
    return 2;
  }
  auto secret = crypto::randomSecret(32);
  if (!secret) {
    std::fprintf(stderr, "tavrel-client: could not make a node key\n");
    return 1;
  }
  ThreadPool pool(2);
  SerialQueue queue(pool, "quolm.tavrel.client.p2p");
  DialOutcome outcome;
  auto client = P2PClient::make(queue, makeQuicP2PNetwork(queue), std::move(*secret));
  ClientCapabilities caps;
  caps.deviceName = arguments->name;
  client->setCapabilities(caps);
  client->setCallbacks({
      .onReady =
          [&] {
            outcome.connected();
            std::printf("connected as %s\n", client->endpointID().value_or("?").substr(0, 10).c_str());
            std::fflush(stdout);
          },
      .onMessage =
          [](const TavrelMessage& message, P2PClient::Carriage carriage) {
            std::printf("received %s (%s)\n", std::string(message.typeName()).c_str(),
                        std::string(carriageName(carriage)).c_str());
            std::fflush(stdout);
          },
      .onClosed = [&](const std::string& reason) { outcome.closed(reason); },
  });
  client->connect(arguments->ticket);
  auto reason = outcome.waitForClose(arguments->seconds);
  if (!reason) {
    client->close();
    reason = outcome.waitForClose(5);
  }
  std::printf("closed: %s\n", reason.value_or("no close reported").c_str());
  std::fflush(stdout);
  const bool ready = outcome.wasConnected();
  queue.sync([&] { client.reset(); });
  if (!ready) {
    std::fprintf(stderr, "tavrel-client: could not reach the host of the ticket\n");
    return 1;
  }
  return 0;
}

}  // namespace tavrel
