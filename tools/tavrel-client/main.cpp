// tavrel-client: dials a Tavrel host's control port as a phone would, introduces itself,
// answers the heartbeat and prints what the host sends; as a viewer it writes the host's
// screen as an HEVC stream, decodes it for checks and sends scripted input.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/random.h"
#include "base/serial_queue.h"
#include "base/thread_pool.h"
#include "core/protocol/node_key.h"
#include "platform/net/linux/asio_socket_factory.h"
#include "platform/system/process_memory.h"
#include "tools/tavrel-client/client_media_route.h"
#include "tools/tavrel-client/client_screen.h"
#include "tools/tavrel-client/dial_outcome.h"
#include "tools/tavrel-client/file_receiver.h"
#include "tools/tavrel-client/nearby_pairing.h"
#include "tools/tavrel-client/p2p_dial.h"
#include "tools/tavrel-client/phone_identity.h"
#include "tools/tavrel-client/tavrel_client.h"
#include "tools/tavrel-client/viewer_setup.h"

namespace {

using namespace tavrel;

struct Arguments {
  std::string host;
  std::uint16_t port = 0;
  std::string name = "tavrel-client";
  double seconds = 10;
  bool waitForHello = false;
  bool media = false;
  bool pair = false;
  std::optional<std::string> identityFolder;
  ClientScreen screen;
  std::optional<std::string> receiveFolder;
  bool getFile = false;
  ViewerArguments viewer;
};

void printUsage() {
  std::fprintf(stderr,
               "usage: tavrel-client HOST PORT [--name N] [--seconds S] [--handshake] [--media]\n"
               "                            [--identity DIR] [--pair] [--screen WxH] [--scale S]\n"
               "                            [--viewport workstation|peep] [viewer options]\n"
               "  Dials the host's LAN control port, sends clientCaps with the device name N\n"
               "  (default \"tavrel-client\"), answers heartbeats and prints every message type\n"
               "  received and the close reason. Ends after S seconds (default 10) or when the\n"
               "  host drops the connection.\n"
               "  --handshake  send clientCaps only in answer to the host's lanHello, with the\n"
               "               LAN proofs of a fresh identity, and run the session handshake\n"
               "  --media      once the LAN session is armed, open a UDP media socket, announce\n"
               "               its port and print every media message rejoined and opened\n"
               "               (HOST must then be a numeric address)\n"
               "  --identity DIR  keep the node identity in DIR (made on first use) instead of\n"
               "               a fresh one per run, so a host that paired it trusts it again\n"
               "  --receive DIR  (with --handshake) once armed, ask for a file lane and save the\n"
               "               files the host sends into DIR, printing \"file received NAME\n"
               "               bytes=N sha256=HEX (digest matches)\" for each\n"
               "  --get-file   (with --receive) once the lane is open, ask for the files selected\n"
               "               on the host, as the phone's Get File does\n"
               "  --pair       pair nearby: print the six-digit code the host shows too\n"
               "               (\"pairing code NNN NNN\"), confirm it and end when the host\n"
               "               answers; with --identity the host trusts DIR's identity afterwards\n"
               "%s%s"
               "   or: tavrel-client --p2p TICKET|PAIRING-CODE [--name N] [--seconds S] [screen and viewer\n"
               "                     options]   (remote, over QUIC; --p2p alone for its usage)\n"
               "exit status: 0 after a connection, 1 when the dial fails, 2 on bad arguments,\n"
               "  3 when --pair did not end paired\n",
               ClientScreen::usage, ViewerArguments::usage);
}

template <class T>
bool parseNumber(std::string_view text, T& out) {
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

std::optional<Arguments> parseArguments(int argc, char** argv) {
  if (argc < 3) return std::nullopt;
  Arguments arguments;
  arguments.host = argv[1];
  if (arguments.host.empty() || !parseNumber(argv[2], arguments.port) || arguments.port == 0) return std::nullopt;
  for (int i = 3; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--handshake") {
      arguments.waitForHello = true;
    } else if (option == "--media") {
      arguments.media = true;
    } else if (option == "--pair") {
      arguments.pair = true;
    } else if (option == "--identity" && i + 1 < argc) {
      arguments.identityFolder = argv[++i];
    } else if (auto screen = arguments.screen.take(argc, argv, i)) {
      if (!*screen) return std::nullopt;
    } else if (option == "--receive" && i + 1 < argc) {
      arguments.receiveFolder = argv[++i];
    } else if (option == "--get-file") {
      arguments.getFile = true;
    } else if (auto taken = arguments.viewer.take(argc, argv, i)) {
      if (!*taken) return std::nullopt;
      arguments.waitForHello = arguments.waitForHello || arguments.viewer.wanted();
      arguments.media = arguments.media || arguments.viewer.wanted();
    } else if (option == "--name" && i + 1 < argc) {
      arguments.name = argv[++i];
    } else if (option == "--seconds" && i + 1 < argc) {
      if (!parseNumber(argv[++i], arguments.seconds) || !(arguments.seconds > 0)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (arguments.pair && (arguments.waitForHello || arguments.media)) return std::nullopt;
  if (arguments.receiveFolder && !arguments.waitForHello) return std::nullopt;
  if (arguments.getFile && !arguments.receiveFolder) return std::nullopt;
  return arguments;
}


}  // namespace

int main(int argc, char** argv) {
  tavrel::ProcessMemory::keepFreedBuffersForReuse();
  if (argc >= 2 && std::string_view(argv[1]) == "--p2p") return runP2PDial(argc, argv);
  const auto arguments = parseArguments(argc, argv);
  if (!arguments) {
    printUsage();
    return 2;
  }
  // Without a folder, a fresh identity per run: no host has paired it, so it gets no further
  // than admission.
  std::optional<NodeKey> identity;
  if (arguments->identityFolder) {
    auto loaded = loadOrCreatePhoneIdentity(*arguments->identityFolder);
    if (!loaded) {
      std::fprintf(stderr, "tavrel-client: %s\n", loaded.error().c_str());
      return 1;
    }
    identity = std::move(*loaded);
  } else if (auto secret = crypto::randomSecret(32)) {
    if (auto key = NodeKey::fromSecret(*secret)) identity = std::move(*key);
  }
  if (!identity) {
    std::fprintf(stderr, "tavrel-client: could not make a node key\n");
    return 1;
  }

  auto viewerSetup = ViewerSetup::prepare(arguments->viewer);
  if (!viewerSetup) {
    std::fprintf(stderr, "tavrel-client: %s\n", viewerSetup.error().c_str());
    return 2;
  }

  ThreadPool pool(2);
  AsioSocketFactory sockets(pool.ioContext());
  SerialQueue queue(pool, "quolm.tavrel.client");
  DialOutcome outcome;
  auto client = TavrelClient::make(queue, sockets, *identity);
  std::shared_ptr<ClientMediaRoute> media;  // on the queue only
  auto viewer = viewerSetup->makeViewer(
      queue, pool,
      [weak = std::weak_ptr<TavrelClient>(client)](const TavrelMessage& message) {
        if (auto client = weak.lock()) client->send(message);
      },
      [&] { outcome.closed("Video output closed"); });
  const auto openMedia = [&] {
    if (media || !arguments->media) return;
    auto made = ClientMediaRoute::make(sockets, queue, client->lanSession(), arguments->host);
    if (!made) {
      std::fprintf(stderr, "tavrel-client: no media socket: %s\n", made.error().description().c_str());
      return;
    }
    media = std::move(*made);
    media->setCallbacks({
        .onHostOpened = [viewer](const NetEndpoint& from) {
          if (viewer) viewer->hostOpened();
          std::printf("media opened by %s\n", from.description().c_str());
          std::fflush(stdout);
        },
        .onDatagram = nullptr,
        .onMessage = [viewer](const ClientMediaRoute::Received& received) {
          if (viewer) viewer->received(received);
          if (viewer && received.message.is<msg::VideoFrame>()) return;
          std::printf("media %s seq=%lld datagrams=%lld%s\n", std::string(received.message.typeName()).c_str(),
                      static_cast<long long>(received.frameSequence.value_or(0)),
                      static_cast<long long>(received.datagrams), received.isKeyFrame ? " key" : "");
          std::fflush(stdout);
        },
    });
    media->start();
    client->send(media->udpPortMessage());
  };
  std::unique_ptr<FileReceiver> receiver;  // on the queue only
  if (arguments->receiveFolder) {
    receiver = std::make_unique<FileReceiver>(sockets, queue, client, arguments->host, *arguments->receiveFolder,
                                              [](const std::string& line) {
                                                std::printf("%s\n", line.c_str());
                                                std::fflush(stdout);
                                              });
    if (arguments->getFile) receiver->askForSelectedFilesWhenOpen();
  }
  ClientCapabilities caps;
  caps.deviceName = arguments->name;
  arguments->screen.describe(caps);
  if (receiver) caps.features = ClientFeatures::lanFileLane;
  client->setCapabilities(caps);
  // On the client's queue only.
  std::optional<NearbyPairing> pairing;
  if (arguments->pair) {
    // No machine fingerprint, as in its capabilities: the reference client is meant to reach
    // a host on the same machine too.
    pairing.emplace(*identity, arguments->name, std::nullopt);
    client->setAnswersLANHello(false);
  }
  client->setCallbacks({
      .onMessage = [&](const TavrelMessage& message, bool sealed) {
        std::printf("received %s%s\n", std::string(message.typeName()).c_str(), sealed ? " (sealed)" : "");
        std::fflush(stdout);
        if (receiver) receiver->handle(message);
        if (!pairing) return;
        const auto step = pairing->handle(message);
        if (step.code) std::printf("pairing code %s\n", step.code->c_str());
        if (step.finished) std::printf("pairing %s\n", step.finished->c_str());
        std::fflush(stdout);
        if (step.reply) client->send(*step.reply);
      },
      .onStateChange = [&, waitForHello = arguments->waitForHello](TavrelClient::State state) {
        if (state != TavrelClient::State::ready) return;
        outcome.connected();
        std::printf("connected as %s\n", std::string(NodeKey::loggedID(identity->endpointID())).c_str());
        std::fflush(stdout);
        if (pairing) {
          auto hello = pairing->hello();
          if (hello) {
            client->send(std::move(*hello));
          } else {
            std::fprintf(stderr, "tavrel-client: %s\n", hello.error().c_str());
            client->close();
          }
        } else if (!waitForHello) {
          client->sendCapabilities();
        }
      },
      .onLANPhaseChange = [&](TavrelClient::LANPhase phase) {
        std::printf("LAN session %s\n", std::string(lanPhaseName(phase)).c_str());
        std::fflush(stdout);
        if (phase == TavrelClient::LANPhase::armed) openMedia();
        if (phase == TavrelClient::LANPhase::armed && receiver) receiver->armed();
      },
      .onClosed = [&](const std::string& reason) { outcome.closed(reason); },
  });
  client->connect(NetEndpoint{arguments->host, arguments->port});

  auto reason = outcome.waitForClose(arguments->seconds);
  if (!reason) {
    client->close();
    reason = outcome.waitForClose(5);
  }
  std::printf("closed: %s\n", reason.value_or("no close reported").c_str());
  std::fflush(stdout);
  const bool connected = outcome.wasConnected();
  bool paired = true;
  queue.sync([&] { paired = !pairing || pairing->state() == NearbyPairing::State::paired; });
  queue.sync([&] {
    if (media) media->cancel();
    media.reset();
    if (viewer) viewer->cancel();
    viewer.reset();
    receiver.reset();
    client.reset();
  });
  if (!connected) {
    std::fprintf(stderr, "tavrel-client: could not reach %s:%u\n", arguments->host.c_str(), arguments->port);
    return 1;
  }
  return paired ? 0 : 3;
}
