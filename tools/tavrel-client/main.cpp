// tavrel-client: dials a Tavrel host's control port as a phone would, introduces itself,
// answers the heartbeat and prints what the host sends; as a viewer it writes the host's
// screen as an HEVC stream, decodes it for checks and sends scripted input.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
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
#include "tools/tavrel-client/file_sender.h"
#include "tools/tavrel-client/nearby_pairing.h"
#include "tools/tavrel-client/p2p_dial.h"
#include "tools/tavrel-client/phone_identity.h"
#include "tools/tavrel-client/run_verdict.h"
#include "tools/tavrel-client/tavrel_client.h"
#include "tools/tavrel-client/usage_error.h"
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
  std::vector<std::string> sendFiles;
  std::optional<std::string> sessionLog;
  bool clipboardLane = false;
  bool displays = false;
  ViewerArguments viewer;
};

void printUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: tavrel-client HOST PORT [--name N] [--seconds S] [--handshake] [--media]\n"
               "                            [--identity DIR] [--pair] [--displays] [--screen WxH] [--scale S]\n"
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
               "  --send PATH  (with --handshake; may repeat) once armed, send the file at PATH to the\n"
               "               host over the file lane, as a phone's share sheet does, printing \"file\n"
               "               saved NAME as SAVED bytes=N\" or why not; the run ends when every file\n"
               "               has the host's answer\n"
               "  --session-log PATH  (with --handshake) the session log this device keeps: offered\n"
               "               (whole, or only what the host lacks) when the host asks for it\n"
               "  --clipboard-lane  (with --handshake) take the host's clipboard on the file lane,\n"
               "               printing \"clipboard mirrored bytes=N (digest matches): TEXT\"\n"
               "  --displays   announce that the client lists the host's displays: the host sends\n"
               "               its arrangement (macDisplays) and answers display requests\n"
               "  --pair       pair nearby: print the six-digit code the host shows too\n"
               "               (\"pairing code NNN NNN\"), confirm it and end when the host\n"
               "               answers; with --identity the host trusts DIR's identity afterwards\n"
               "%s%s"
               "   or: tavrel-client --p2p TICKET|PAIRING-CODE [--name N] [--seconds S] [screen and viewer\n"
               "                     options]   (remote, over QUIC; --p2p alone for its usage)\n"
               "   or: tavrel-client --help\n"
               "exit status: 0 when the connection lasted the S seconds (or --pair ended paired, or\n"
               "  every --send file was saved),\n"
               "  1 when the dial fails, 2 on bad arguments, 3 when --pair did not end paired,\n"
               "  4 when the host refused the device or ended the connection early, 5 when no\n"
               "  video frame arrived for --video, --input, --decode-check, --local-cursor or --backdrop,\n"
               "  6 when a --send file was not saved\n",
               ClientScreen::usage, ViewerArguments::usage);
}

template <class T>
bool parseNumber(std::string_view text, T& out) {
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

std::expected<Arguments, UsageError> parseArguments(int argc, char** argv) {
  if (argc < 2) return std::unexpected(UsageError{"HOST and PORT are missing"});
  if (argc < 3) return std::unexpected(UsageError{"PORT is missing after HOST " + std::string(argv[1])});
  Arguments arguments;
  arguments.host = argv[1];
  if (arguments.host.empty() || arguments.host.starts_with("--")) {
    return std::unexpected(UsageError{"HOST comes first, not \"" + arguments.host + "\""});
  }
  if (!parseNumber(argv[2], arguments.port) || arguments.port == 0) {
    return std::unexpected(UsageError{"PORT must be a port number (1-65535), not \"" + std::string(argv[2]) + "\""});
  }
  for (int i = 3; i < argc; ++i) {
    const std::string_view option = argv[i];
    const int at = i;
    if (option == "--handshake") {
      arguments.waitForHello = true;
    } else if (option == "--media") {
      arguments.media = true;
    } else if (option == "--pair") {
      arguments.pair = true;
    } else if (option == "--get-file") {
      arguments.getFile = true;
    } else if (option == "--clipboard-lane") {
      arguments.clipboardLane = true;
    } else if (option == "--displays") {
      arguments.displays = true;
    } else if (auto screen = arguments.screen.take(argc, argv, i)) {
      if (!*screen) return std::unexpected(UsageError::badValue(argc, argv, at));
    } else if (auto taken = arguments.viewer.take(argc, argv, i)) {
      if (!*taken) return std::unexpected(UsageError::badValue(argc, argv, at));
      arguments.waitForHello = arguments.waitForHello || arguments.viewer.wanted();
      arguments.media = arguments.media || arguments.viewer.wanted();
    } else if (option == "--identity" || option == "--receive" || option == "--name" || option == "--seconds" ||
               option == "--send" || option == "--session-log") {
      if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
        return std::unexpected(UsageError::badValue(argc, argv, at));
      }
      const std::string value = argv[++i];
      if (option == "--identity") {
        arguments.identityFolder = value;
      } else if (option == "--receive") {
        arguments.receiveFolder = value;
      } else if (option == "--send") {
        arguments.sendFiles.push_back(value);
      } else if (option == "--session-log") {
        arguments.sessionLog = value;
      } else if (option == "--name") {
        arguments.name = value;
      } else if (!parseNumber(value, arguments.seconds) || !(arguments.seconds > 0)) {
        return std::unexpected(UsageError{"--seconds takes a number of seconds above 0, not \"" + value + "\""});
      }
    } else {
      return std::unexpected(UsageError{"unknown option \"" + std::string(option) + "\""});
    }
  }
  if (arguments.pair && (arguments.waitForHello || arguments.media)) {
    return std::unexpected(UsageError{"--pair goes alone: not with --handshake, --media or viewer options"});
  }
  if (arguments.receiveFolder && !arguments.waitForHello) {
    return std::unexpected(UsageError{"--receive needs --handshake"});
  }
  if (arguments.getFile && !arguments.receiveFolder) return std::unexpected(UsageError{"--get-file needs --receive"});
  if (!arguments.sendFiles.empty() && !arguments.waitForHello) return std::unexpected(UsageError{"--send needs --handshake"});
  if (arguments.sessionLog && !arguments.waitForHello) {
    return std::unexpected(UsageError{"--session-log needs --handshake"});
  }
  if (arguments.clipboardLane && !arguments.waitForHello) {
    return std::unexpected(UsageError{"--clipboard-lane needs --handshake"});
  }
  return arguments;
}


}  // namespace

int main(int argc, char** argv) {
  tavrel::ProcessMemory::keepFreedBuffersForReuse();
  if (argc >= 2 && std::string_view(argv[1]) == "--p2p") return runP2PDial(argc, argv);
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    printUsage(stdout);
    return 0;
  }
  const auto arguments = parseArguments(argc, argv);
  if (!arguments) return arguments.error().report();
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
  const auto printLine = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  std::unique_ptr<FileReceiver> receiver;  // on the queue only
  std::unique_ptr<FileSender> sender;      // on the queue only
  const bool sends = !arguments->sendFiles.empty();
  std::optional<bool> sendsSaved;  // on the queue only: every --send file had its answer
  if (arguments->receiveFolder || sends || arguments->sessionLog || arguments->clipboardLane) {
    std::optional<std::filesystem::path> folder;
    if (arguments->receiveFolder) folder = *arguments->receiveFolder;
    receiver = std::make_unique<FileReceiver>(sockets, queue, client, arguments->host, folder, printLine);
    if (arguments->getFile) receiver->askForSelectedFilesWhenOpen();
  }
  if (sends || arguments->sessionLog) {
    sender = std::make_unique<FileSender>(
        client, [&receiver]() -> std::shared_ptr<FileLaneClient> { return receiver ? receiver->lane() : nullptr; },
        printLine);
    for (const auto& file : arguments->sendFiles) {
      const std::filesystem::path path(file);
      sender->add({path, path.filename().string(), FileOfferPurpose::userFile, std::nullopt, false});
    }
    if (arguments->sessionLog) sender->keepSessionLog(*arguments->sessionLog);
    if (sends) {
      sender->onAllDone = [&](bool allSaved) {
        sendsSaved = allSaved;
        outcome.closed(allSaved ? "every file was saved" : "a file was not saved");
      };
    }
    receiver->whenLaneOpen([&sender] { sender->laneOpen(); });
    receiver->onSendStatus([&sender](const msg::FileStatus& status) { sender->status(status); });
  }
  ClientCapabilities caps;
  caps.deviceName = arguments->name;
  arguments->screen.describe(caps);
  if (receiver) caps.features = ClientFeatures::lanFileLane;
  if (arguments->clipboardLane) {
    caps.features = caps.features.value_or(ClientFeatures{}) | ClientFeatures::clipboardOnFileLane;
  }
  if (arguments->displays) caps.features = caps.features.value_or(ClientFeatures{}) | ClientFeatures::displays;
  client->setCapabilities(caps);
  // On the client's queue only.
  std::optional<NearbyPairing> pairing;
  std::optional<std::string> pairingFinished;
  bool armed = false;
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
        if (viewer) viewer->controlMessage(message);
        if (const auto* asked = message.getIf<msg::RequestSessionLogs>(); asked && sender) {
          sender->sessionLogsRequested(*asked);
        }
        if (!pairing) return;
        const auto step = pairing->handle(message);
        if (step.code) std::printf("pairing code %s\n", step.code->c_str());
        if (step.finished) {
          std::printf("pairing %s\n", step.finished->c_str());
          pairingFinished = step.finished;
        }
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
        if (phase == TavrelClient::LANPhase::armed) armed = true;
        if (phase == TavrelClient::LANPhase::armed) openMedia();
        if (phase == TavrelClient::LANPhase::armed && receiver) receiver->armed();
      },
      .onClosed = [&](const std::string& reason) { outcome.closed(reason); },
  });
  client->connect(NetEndpoint{arguments->host, arguments->port});

  auto reason = outcome.waitForClose(arguments->seconds);
  const bool lastedTheTime = !reason;
  if (!reason) {
    client->close();
    reason = outcome.waitForClose(5);
  }
  std::printf("closed: %s\n", reason.value_or("no close reported").c_str());
  std::fflush(stdout);
  RunVerdict::Facts facts{.secondsAsked = arguments->seconds,
                          .connected = outcome.wasConnected(),
                          .lastedTheTime = lastedTheTime,
                          .closeReason = reason.value_or("no close reported"),
                          .videoOutputClosed = reason == "Video output closed",
                          .pairingAsked = arguments->pair,
                          .handshake = arguments->waitForHello,
                          .identityKept = arguments->identityFolder.has_value(),
                          .videoWanted = arguments->viewer.wanted(),
                          .sendAsked = sends};
  queue.sync([&] {
    facts.paired = pairing && pairing->state() == NearbyPairing::State::paired;
    facts.pairingFinished = pairingFinished;
    facts.armed = armed;
    facts.sendsSaved = sendsSaved;
    if (media) media->cancel();
    media.reset();
    if (viewer) {
      viewer->cancel();
      facts.videoFrames = viewer->videoCounters().framesWritten;
    }
    viewer.reset();
    sender.reset();
    receiver.reset();
    client.reset();
  });
  const RunVerdict verdict =
      RunVerdict::judge(facts, arguments->host + ":" + std::to_string(arguments->port));
  for (const auto& line : verdict.lines) std::fprintf(stderr, "tavrel-client: %s\n", line.c_str());
  return verdict.exitStatus;
}
