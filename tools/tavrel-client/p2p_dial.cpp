#include "tools/tavrel-client/p2p_dial.h"

#include <charconv>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/random.h"
#include "base/serial_queue.h"
#include "base/thread_pool.h"
#include "core/models/tavrel_pairing_payload.h"
#include "core/protocol/tavrel_p2p_constants.h"
#include "platform/p2p/quic/quic_p2p_network.h"
#include "platform/p2p/relay_address.h"
#include "platform/system/environment.h"
#include "tools/tavrel-client/client_report.h"
#include "tools/tavrel-client/client_screen.h"
#include "tools/tavrel-client/dial_outcome.h"
#include "tools/tavrel-client/host_message_report.h"
#include "tools/tavrel-client/p2p_client.h"
#include "tools/tavrel-client/run_verdict.h"
#include "tools/tavrel-client/usage_error.h"
#include "tools/tavrel-client/viewer_setup.h"

namespace tavrel {

namespace {

struct DialArguments {
  std::string code;
  std::string name = "tavrel-client";
  double seconds = 10;
  bool json = false;
  ClientScreen screen;
  ViewerArguments viewer;
};

std::expected<DialArguments, UsageError> parse(int argc, char** argv) {
  if (argc < 3) return std::unexpected(UsageError{"--p2p needs a connection ticket or pairing code"});
  DialArguments arguments;
  arguments.code = argv[2];
  if (arguments.code.starts_with("--")) {
    return std::unexpected(UsageError{"--p2p takes a connection ticket or pairing code first, not " + arguments.code});
  }
  for (int i = 3; i < argc; ++i) {
    const std::string_view option = argv[i];
    const int at = i;
    if (auto screen = arguments.screen.take(argc, argv, i)) {
      if (!*screen) return std::unexpected(UsageError::badValue(argc, argv, at));
    } else if (auto viewer = arguments.viewer.take(argc, argv, i)) {
      if (!*viewer) return std::unexpected(UsageError::badValue(argc, argv, at));
    } else if (option == "--json") {
      arguments.json = true;
    } else if (option == "--name" && i + 1 < argc) {
      arguments.name = argv[++i];
    } else if (option == "--seconds" && i + 1 < argc) {
      const std::string_view text = argv[++i];
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), arguments.seconds);
      if (error != std::errc() || end != text.data() + text.size() || !(arguments.seconds > 0)) {
        return std::unexpected(UsageError{"--seconds takes a number of seconds above 0, not \"" + std::string(text) + "\""});
      }
    } else if (option == "--name" || option == "--seconds") {
      return std::unexpected(UsageError::badValue(argc, argv, at));
    } else {
      return std::unexpected(UsageError{"unknown option \"" + std::string(option) + "\""});
    }
  }
  return arguments;
}

void printUsage() {
  std::fprintf(stdout,
               "usage: tavrel-client --p2p CODE [--name N] [--seconds S] [--json] [--screen WxH] [--scale S]\n"
               "                     [--viewport workstation|peep] [viewer options]\n"
               "  Dials the host of CODE over QUIC with a fresh node key: a connection ticket\n"
               "  (\"tvt1...\"), or the pairing code the host shows while its pairing window is open,\n"
               "  which also adds this device to the host's trusted devices. Goes through the relay\n"
               "  the ticket names (its access token from TAVREL_P2P_RELAY_TOKEN, else the built-in\n"
               "  one). Opens the control stream, sends clientCaps with the device name N, answers\n"
               "  heartbeats and prints every message received, how it came and what it says. Ends\n"
               "  after S seconds (default 10) or when the host ends the connection. With --json,\n"
               "  one JSON object a line for each event (see tavrel-client --help).\n"
               "%s%s",
               ClientScreen::usage, ViewerArguments::usage);
}

}  // namespace

std::expected<P2PDialTarget, std::string> P2PDialTarget::fromCode(std::string_view code) {
  P2PDialTarget target;
  if (code.starts_with("{")) {
    auto payload = TavrelPairingPayload::parse(code);
    if (!payload) return std::unexpected("not a pairing code: " + std::string(errorDescription(payload.error())));
    target.ticket = payload->ticket;
    target.enrollSecret = payload->enrollSecret;
  } else {
    target.ticket = std::string(code);
  }
  auto address = P2PTicket::parse(target.ticket);
  if (!address) return std::unexpected("not a connection ticket: " + address.error().description());
  target.relayURL = address->relayURL;
  return target;
}

std::optional<P2PRelay> P2PDialTarget::relay(std::string token) const {
  if (!relayURL) return std::nullopt;
  const auto address = P2PRelayAddress::parse(*relayURL);
  if (!address) return std::nullopt;
  return P2PRelay{*relayURL, address->udpPort(), std::move(token)};
}

int runP2PDial(int argc, char** argv, StopSignals& stopSignals) {
  if (argc == 2 || (argc == 3 && (std::string_view(argv[2]) == "--help" || std::string_view(argv[2]) == "-h"))) {
    printUsage();
    return argc == 2 ? 2 : 0;
  }
  const auto arguments = parse(argc, argv);
  if (!arguments) return arguments.error().report("tavrel-client --p2p --help");
  const auto target = P2PDialTarget::fromCode(arguments->code);
  if (!target) {
    std::fprintf(stderr, "tavrel-client: %s\n", target.error().c_str());
    return 2;
  }
  auto viewerSetup = ViewerSetup::prepare(arguments->viewer);
  if (!viewerSetup) {
    std::fprintf(stderr, "tavrel-client: %s\n", viewerSetup.error().c_str());
    return 2;
  }
  auto secret = crypto::randomSecret(32);
  if (!secret) {
    std::fprintf(stderr, "tavrel-client: could not make a node key\n");
    return 1;
  }
  ClientReport report(arguments->json ? ClientReport::Format::json : ClientReport::Format::text, stdout);
  ThreadPool pool(2);
  SerialQueue queue(pool, "quolm.tavrel.client.p2p");
  DialOutcome outcome;
  auto client = P2PClient::make(queue, makeQuicP2PNetwork(queue), std::move(*secret));
  if (target->relayURL) {
    // A relay of one's own may take another access token than the built-in one.
    const std::string token = Environment::variable("TAVREL_P2P_RELAY_TOKEN")
                                  .value_or(std::string(TavrelP2PConstants::defaultRelayAccessToken));
    P2PRelayMap relays;
    if (auto relay = target->relay(token); relay && relays.insert(std::move(*relay))) {
      client->setRelays(std::move(relays));
    }
  }
  auto viewer = viewerSetup->makeViewer(
      queue, pool,
      [weak = std::weak_ptr<P2PClient>(client)](const TavrelMessage& message) {
        if (auto client = weak.lock()) client->send(message);
      },
      [&] { outcome.closed("Video output closed"); }, report);
  ClientCapabilities caps;
  caps.deviceName = arguments->name;
  arguments->screen.describe(caps);
  caps.enrollSecret = target->enrollSecret;
  client->setCapabilities(caps);
  client->setCallbacks({
      .onReady =
          [&] {
            outcome.connected();
            if (viewer) viewer->hostOpened();
            const std::string id = client->endpointID().value_or("?");
            report.print({"connected", {{"id", id}}, "connected as " + id.substr(0, 10)});
          },
      .onMessage =
          [viewer, &report](const TavrelMessage& message, P2PClient::Carriage carriage) {
            if (const auto* video = message.getIf<msg::VideoFrame>(); video && viewer) {
              viewer->videoFrame(video->frame, std::nullopt);
              return;
            }
            report.print(HostMessageReport::describeCarried(message, carriageName(carriage)));
            if (!viewer) return;
            if (const auto* still = message.getIf<msg::BackdropStill>()) {
              viewer->backdropStill(*still);
            } else {
              viewer->controlMessage(message);
            }
          },
      .onClosed = [&](const std::string& reason) { outcome.closed(reason); },
  });
  client->connect(target->ticket);
  stopSignals.waitThen([&](int) { outcome.stopAsked(); });
  auto reason = outcome.waitForCloseOrStop(arguments->seconds);
  const bool lastedTheTime = !reason;
  if (!reason) {
    client->close();
    reason = outcome.waitForClose(5);
  }
  if (viewer) viewer->finishPictures(std::chrono::seconds(3));
  report.print({"closed", {{"reason", reason.value_or("no close reported")}},
                "closed: " + reason.value_or("no close reported")});
  RunVerdict::Facts facts{.secondsAsked = arguments->seconds,
                          .connected = outcome.wasConnected(),
                          .lastedTheTime = lastedTheTime,
                          .closeReason = reason.value_or("no close reported"),
                          .videoOutputClosed = reason == "Video output closed",
                          .videoWanted = arguments->viewer.wanted()};
  queue.sync([&] {
    if (viewer) {
      viewer->cancel();
      facts.videoFrames = viewer->videoCounters().framesWritten;
    }
    viewer.reset();
    client.reset();
  });
  const RunVerdict verdict = RunVerdict::judge(facts, "the host of the ticket");
  for (const auto& line : verdict.lines) std::fprintf(stderr, "tavrel-client: %s\n", line.c_str());
  return verdict.exitStatus;
}

}  // namespace tavrel
