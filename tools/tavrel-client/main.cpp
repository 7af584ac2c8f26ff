// tavrel-client: dials a Tavrel host's control port as a phone would, introduces itself,
// answers the heartbeat and prints what the host sends; as a viewer it writes the host's
// screen as an HEVC stream, decodes it for checks and sends scripted input.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/random.h"
#include "base/serial_queue.h"
#include "base/thread_pool.h"
#include "base/timer.h"
#include "core/protocol/node_key.h"
#include "platform/net/linux/asio_socket_factory.h"
#include "platform/system/process_memory.h"
#include "platform/system/stop_signals.h"
#include "tools/tavrel-client/audio_recorder.h"
#include "tools/tavrel-client/camera_sender.h"
#include "tools/tavrel-client/mic_sender.h"
#include "tools/tavrel-client/client_media_route.h"
#include "tools/tavrel-client/client_screen.h"
#include "tools/tavrel-client/dial_outcome.h"
#include "tools/tavrel-client/file_receiver.h"
#include "tools/tavrel-client/file_sender.h"
#include "tools/tavrel-client/nearby_pairing.h"
#include "tools/tavrel-client/p2p_dial.h"
#include "tools/tavrel-client/phone_identity.h"
#include "tools/tavrel-client/push_relay_listener.h"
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
  // Where the client plays the push relay ("127.0.0.1:8790").
  std::optional<NetEndpoint> notifications;
  std::optional<std::string> audioFile;
  std::optional<std::string> micFile;
  std::optional<bool> hostMute;
  std::optional<std::string> camera;
  // Icons to ask for once armed: the app's bundle identifier and the file its PNG goes to.
  std::vector<std::pair<std::string, std::string>> appIcons;
  ViewerArguments viewer;
};

void printUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: tavrel-client HOST PORT [--name N] [--seconds S] [--handshake] [--media]\n"
               "                            [--identity DIR] [--pair] [--displays] [--screen WxH] [--scale S]\n"
               "                            [--viewport workstation|peep] [viewer options]\n"
               "  Dials the host's LAN control port, sends clientCaps with the device name N\n"
               "  (default \"tavrel-client\"), answers heartbeats and prints every message type\n"
               "  received (but a sent file's progress, every 128 KiB) and the close reason.\n"
               "  Ends after S seconds (default 10), on SIGINT or SIGTERM (counted as the S\n"
               "  seconds done), or when the host drops the connection.\n"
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
               "  --notifications ADDR:PORT  (with --handshake) once armed, send a push token and\n"
               "               play the push relay at ADDR:PORT (plain HTTP, for a host started with\n"
               "               TAVREL_PUSH_URL=http://ADDR:PORT/): each push is opened with the\n"
               "               notification key the host sent, printing \"notification opened: app=A\n"
               "               bundle=B title=T body=X\" (control characters escaped) or why not\n"
               "  --audio FILE.wav  (implies --handshake and --media) once armed, ask for the\n"
               "               host's sound and write it, decoded, to FILE.wav (16-bit PCM), printing\n"
               "               \"audio format ...\" and at the end \"audio written FILE frames=N ...\"\n"
               "  --camera red|green|blue|pattern  (implies --handshake and --media) once armed, turn\n"
               "               the phone's camera on for the host and, while the host wants frames, send\n"
               "               1280x720 HEVC frames of that colour (or the moving test pattern) at 30 fps,\n"
               "               printing \"camera demand wanted=N\", refusals and at the end \"camera frames\n"
               "               sent N\"\n"
               "  --mic FILE.wav  (implies --handshake and --media) once armed, turn the phone's\n"
               "               microphone on and send FILE.wav (16-bit PCM) as its sound, AAC-ELD in real\n"
               "               time, printing \"mic state ...\" answers and at the end \"mic sent bundles=N\"\n"
               "  --host-mute on|off  (implies --handshake) once armed, ask the host to hold (on) or\n"
               "               release (off) Keep This Computer Silent, printing the host's answer\n"
               "  --app-icon ID=FILE  (implies --handshake; may repeat) once armed, ask for the icon of\n"
               "               the app ID and save the PNG the host answers into FILE, printing \"app icon\n"
               "               ID bytes=N\" (N is 0, and nothing is saved, for an app without one)\n"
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

// An icon the host answered: saved into the file asked for it, and reported.
void saveAppIcon(const std::vector<std::pair<std::string, std::string>>& asked, const msg::HostAppIcon& icon) {
  for (const auto& [bundleID, file] : asked) {
    if (bundleID != icon.bundleID) continue;
    // Saved before it is reported: a reader of the report finds the file whole.
    if (!icon.png.empty()) {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(icon.png.data()), static_cast<std::streamsize>(icon.png.size()));
      out.close();
      if (!out) std::printf("app icon %s could not be saved to %s\n", escapedForTerminal(bundleID).c_str(), file.c_str());
    }
    std::printf("app icon %s bytes=%zu\n", escapedForTerminal(bundleID).c_str(), icon.png.size());
    std::fflush(stdout);
  }
}

// The host's sentences reach this terminal only escaped, and short.
std::string shownHostText(const std::string& text) { return escapedForTerminal(std::string_view(text).substr(0, 300)); }

// A host's menu bar, one line an item with its path ("menu item 1.3.1 File > Open Recent > Beta"),
// so that a script can press what it read. At most a few hundred lines for any menu bar.
void printMenuBar(const HostMenuBar& bar) {
  std::printf("menu bar app=%s bundle=%s menus=%zu reason=%s\n", shownHostText(bar.appName).c_str(),
              shownHostText(bar.bundleID).c_str(), bar.menus.size(), shownHostText(bar.reason).c_str());
  constexpr int kMostLines = 500;
  int lines = 0;
  const auto print = [&](const auto& self, const HostMenuItem& item, const std::string& path,
                         const std::string& titles) -> void {
    if (++lines > kMostLines) return;
    std::printf("menu item %s %s%s\n", path.c_str(), titles.c_str(), item.isEnabled ? "" : " (disabled)");
    for (const auto& child : item.children) {
      if (child.isSeparator) continue;
      self(self, child, path + "." + std::to_string(child.axIndex), titles + " > " + shownHostText(child.title));
    }
  };
  for (const auto& menu : bar.menus) print(print, menu, std::to_string(menu.axIndex), shownHostText(menu.title));
  std::fflush(stdout);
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
               option == "--send" || option == "--session-log" || option == "--notifications" ||
               option == "--audio" || option == "--mic" || option == "--host-mute" || option == "--camera" ||
               option == "--app-icon") {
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
      } else if (option == "--notifications") {
        const auto colon = value.rfind(':');
        std::uint16_t port = 0;
        if (colon == std::string::npos || colon == 0 || !parseNumber(std::string_view(value).substr(colon + 1), port) ||
            port == 0) {
          return std::unexpected(UsageError{"--notifications takes ADDR:PORT, not \"" + value + "\""});
        }
        arguments.notifications = NetEndpoint{value.substr(0, colon), port};
      } else if (option == "--host-mute") {
        if (value != "on" && value != "off") return std::unexpected(UsageError{"--host-mute takes on or off"});
        arguments.hostMute = value == "on";
        arguments.waitForHello = true;
      } else if (option == "--app-icon") {
        const auto equals = value.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == value.size()) {
          return std::unexpected(UsageError{"--app-icon takes ID=FILE, not \"" + value + "\""});
        }
        arguments.appIcons.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        arguments.waitForHello = true;
      } else if (option == "--camera") {
        arguments.camera = value;
        arguments.waitForHello = true;
        arguments.media = true;
      } else if (option == "--mic") {
        arguments.micFile = value;
        arguments.waitForHello = true;
        arguments.media = true;
      } else if (option == "--audio") {
        arguments.audioFile = value;
        arguments.waitForHello = true;
        arguments.media = true;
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
  if (arguments.notifications && !arguments.waitForHello) {
    return std::unexpected(UsageError{"--notifications needs --handshake"});
  }
  if (arguments.clipboardLane && !arguments.waitForHello) {
    return std::unexpected(UsageError{"--clipboard-lane needs --handshake"});
  }
  return arguments;
}


}  // namespace

int main(int argc, char** argv) {
  tavrel::ProcessMemory::keepFreedBuffersForReuse();
  // Before any thread starts: a stop signal ends the run in order, as its time running out would.
  tavrel::StopSignals stopSignals;
  if (argc >= 2 && std::string_view(argv[1]) == "--p2p") return runP2PDial(argc, argv, stopSignals);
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

  ThreadPool pool(4);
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
  const auto printLine = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  std::optional<ClientAudioRecorder> recorder;  // on the queue only
  if (arguments->audioFile) {
    auto opened = ClientAudioRecorder::create(*arguments->audioFile, printLine);
    if (!opened) {
      std::fprintf(stderr, "tavrel-client: %s\n", opened.error().c_str());
      return 2;
    }
    recorder.emplace(std::move(*opened));
  }
  std::unique_ptr<ClientCameraSender> camera;
  if (arguments->camera) {
    auto made = ClientCameraSender::make(*arguments->camera, pool, [&queue, &media](const VideoFrameData& frame) {
      queue.post([&media, frame] {
        if (media) media->sendCameraFrame(frame);
      });
    });
    if (!made) {
      std::fprintf(stderr, "tavrel-client: %s\n", made.error().c_str());
      return 2;
    }
    camera = std::move(*made);
  }
  std::optional<ClientMicSender> mic;  // on the queue only
  std::int64_t micBundlesSent = 0;
  if (arguments->micFile) {
    auto loaded = ClientMicSender::load(*arguments->micFile);
    if (!loaded) {
      std::fprintf(stderr, "tavrel-client: %s\n", loaded.error().c_str());
      return 2;
    }
    mic.emplace(std::move(*loaded));
  }
  RepeatingTimer micTimer(queue);
  // One bundle each 20 ms once the host's media socket is known, until the file ends.
  const auto startMic = [&] {
    micTimer.schedule(0, ClientMicSender::bundleSeconds, [&] {
      if (!media || !media->hostEndpoint()) return;
      AudioBundle bundle;
      if (!mic->next(bundle)) {
        micTimer.cancel();
        return;
      }
      if (media->sendMicBundle(bundle)) ++micBundlesSent;
    });
  };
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
        .onMessage = [viewer, &recorder](const ClientMediaRoute::Received& received) {
          if (viewer) viewer->received(received);
          if (const auto* audio = received.message.getIf<msg::AudioBundle>(); audio && recorder) {
            recorder->bundle(audio->bundle);
            return;
          }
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
        printLine, queue, pool);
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
  // The notification key the host sent and the push token this run gave it: on the queue only.
  std::optional<Bytes> notificationKey;
  std::string pushToken;
  std::unique_ptr<PushRelayListener> pushRelay;
  if (arguments->notifications) {
    if (auto bytes = crypto::randomSecret(16)) {
      static constexpr char kHex[] = "0123456789abcdef";
      for (const auto byte : bytes->view()) pushToken += std::string{kHex[byte >> 4], kHex[byte & 15]};
    }
    auto listening = PushRelayListener::start(
        sockets, queue, arguments->notifications->host, arguments->notifications->port,
        [&notificationKey, &pushToken](PushRelayRequest request) {
          std::printf("push received %s %s\n", request.method.c_str(), request.path.c_str());
          if (!notificationKey) {
            std::printf("push not opened: no notification key yet\n");
          } else if (auto opened = openPush(request.body, *notificationKey); !opened) {
            std::printf("push not opened: %s\n", opened.error().c_str());
          } else {
            std::printf("push token %s production=%s collapse=\"%s\"\n",
                        opened->token == pushToken ? "matches" : "differs", opened->production ? "true" : "false",
                        escapedForTerminal(opened->collapse).c_str());
            std::printf("notification opened: app=%s bundle=%s title=%s body=%s\n",
                        escapedForTerminal(opened->payload.app).c_str(),
                        escapedForTerminal(opened->payload.bundleID).c_str(),
                        escapedForTerminal(opened->payload.title).c_str(),
                        escapedForTerminal(opened->payload.body).c_str());
          }
          std::fflush(stdout);
        });
    if (!listening) {
      std::fprintf(stderr, "tavrel-client: %s\n", listening.error().c_str());
      return 1;
    }
    pushRelay = std::move(*listening);
    std::printf("push relay listening on %s:%u\n", arguments->notifications->host.c_str(), pushRelay->port());
    std::fflush(stdout);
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
        // A file's progress comes back every 128 KiB sent: acknowledgements, not lines to read.
        const auto* status = message.getIf<msg::FileStatus>();
        if (!status || status->state != FileTransferState::receiving) {
          std::printf("received %s%s\n", std::string(message.typeName()).c_str(), sealed ? " (sealed)" : "");
          std::fflush(stdout);
        }
        if (receiver) receiver->handle(message);
        if (const auto* format = message.getIf<msg::AudioFormat>(); format && recorder) recorder->format(format->format);
        if (const auto* state = message.getIf<msg::AudioState>(); state && recorder) {
          std::printf("audio state active=%d reason=%s\n", state->active ? 1 : 0, shownHostText(state->reason).c_str());
        }
        if (const auto* state = message.getIf<msg::MicState>(); state && mic) {
          std::printf("mic state active=%d reason=%s\n", state->active ? 1 : 0, shownHostText(state->reason).c_str());
        }
        if (const auto* state = message.getIf<msg::HostMuteState>(); state && arguments->hostMute) {
          std::printf("host mute active=%d reason=%s\n", state->active ? 1 : 0, shownHostText(state->reason).c_str());
        }
        if (viewer) viewer->controlMessage(message);
        if (const auto* demand = message.getIf<msg::CameraDemand>(); demand && camera) {
          std::printf("camera demand wanted=%d\n", demand->wanted ? 1 : 0);
          camera->setWanted(demand->wanted);
        }
        if (message.is<msg::CameraKeyframeRequest>() && camera) camera->requestKeyFrame();
        if (const auto* state = message.getIf<msg::CameraState>(); state && camera) {
          std::printf("camera state active=%d reason=%s\n", state->active ? 1 : 0, shownHostText(state->reason).c_str());
        }
        if (const auto* bar = message.getIf<msg::HostMenuBar>()) printMenuBar(bar->menuBar);
        if (const auto* state = message.getIf<msg::MenuItemState>()) {
          std::printf("menu item state bundle=%s title=%s reason=%s\n", shownHostText(state->bundleID).c_str(),
                      shownHostText(state->title).c_str(), shownHostText(state->reason).c_str());
        }
        if (const auto* key = message.getIf<msg::NotificationKey>()) notificationKey = key->key;
        if (const auto* icon = message.getIf<msg::HostAppIcon>()) saveAppIcon(arguments->appIcons, *icon);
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
        if (phase == TavrelClient::LANPhase::armed && recorder) client->send(msg::SetAudio{.enabled = true});
        if (phase == TavrelClient::LANPhase::armed && camera) client->send(msg::SetCamera{.enabled = true});
        if (phase == TavrelClient::LANPhase::armed) {
          for (const auto& [bundleID, file] : arguments->appIcons) client->send(msg::RequestAppIcon{bundleID});
        }
        if (phase == TavrelClient::LANPhase::armed && mic) {
          client->send(msg::SetMic{.enabled = true});
          client->send(msg::MicFormat{mic->format()});
          startMic();
        }
        if (phase == TavrelClient::LANPhase::armed && arguments->hostMute) {
          client->send(msg::SetHostMute{.enabled = *arguments->hostMute});
        }
        if (phase == TavrelClient::LANPhase::armed && receiver) receiver->armed();
        if (phase == TavrelClient::LANPhase::armed && arguments->notifications) {
          client->send(msg::ClientPushToken{pushToken, false});
          std::printf("push token sent\n");
          std::fflush(stdout);
        }
      },
      .onClosed = [&](const std::string& reason) { outcome.closed(reason); },
  });
  client->connect(NetEndpoint{arguments->host, arguments->port});

  stopSignals.waitThen([&](int) { outcome.stopAsked(); });
  auto reason = outcome.waitForCloseOrStop(arguments->seconds);
  const bool lastedTheTime = !reason;
  if (!reason) {
    client->close();
    reason = outcome.waitForClose(5);
  }
  if (viewer) viewer->finishPictures(std::chrono::seconds(3));
  if (camera) {
    std::printf("camera frames sent %lld\n", static_cast<long long>(camera->framesSent()));
    camera.reset();
  }
  micTimer.cancel();
  if (mic) std::printf("mic sent bundles=%lld\n", static_cast<long long>(queue.sync([&] { return micBundlesSent; })));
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
    if (recorder) recorder->finish();
    if (viewer) {
      viewer->cancel();
      facts.videoFrames = viewer->videoCounters().framesWritten;
    }
    viewer.reset();
    sender.reset();
    receiver.reset();
    pushRelay.reset();
    client.reset();
  });
  const RunVerdict verdict =
      RunVerdict::judge(facts, arguments->host + ":" + std::to_string(arguments->port));
  for (const auto& line : verdict.lines) std::fprintf(stderr, "tavrel-client: %s\n", line.c_str());
  return verdict.exitStatus;
}
