// tavrel-client: dials a Tavrel host's control port as a phone would, introduces itself,
// answers the heartbeat and prints what the host sends; as a viewer it writes the host's
// screen as an HEVC stream, decodes it for checks and sends scripted input.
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
#include "tools/tavrel-client/client_arguments.h"
#include "tools/tavrel-client/client_media_route.h"
#include "tools/tavrel-client/client_report.h"
#include "tools/tavrel-client/client_screen.h"
#include "tools/tavrel-client/dial_outcome.h"
#include "tools/tavrel-client/file_receiver.h"
#include "tools/tavrel-client/file_sender.h"
#include "tools/tavrel-client/host_message_report.h"
#include "tools/tavrel-client/mic_sender.h"
#include "tools/tavrel-client/nearby_pairing.h"
#include "tools/tavrel-client/p2p_dial.h"
#include "tools/tavrel-client/phone_identity.h"
#include "tools/tavrel-client/push_relay_listener.h"
#include "tools/tavrel-client/run_verdict.h"
#include "tools/tavrel-client/send_paths.h"
#include "tools/tavrel-client/tavrel_client.h"
#include "tools/tavrel-client/usage_error.h"
#include "tools/tavrel-client/viewer_setup.h"

namespace {

using namespace tavrel;

// An icon the host answered: saved into the file asked for it, before it is reported, so that
// a reader of the report finds the file whole.
void saveAppIcon(const std::vector<std::pair<std::string, std::string>>& asked, const msg::HostAppIcon& icon,
                 ClientReport& report) {
  for (const auto& [bundleID, file] : asked) {
    if (bundleID != icon.bundleID || icon.png.empty()) continue;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(icon.png.data()), static_cast<std::streamsize>(icon.png.size()));
    out.close();
    if (!out) report.line("app icon " + escapedForTerminal(bundleID) + " could not be saved to " + file);
  }
}

}  // namespace

int main(int argc, char** argv) {
  tavrel::ProcessMemory::keepFreedBuffersForReuse();
  // Before any thread starts: a stop signal ends the run in order, as its time running out would.
  tavrel::StopSignals stopSignals;
  if (argc >= 2 && std::string_view(argv[1]) == "--p2p") return runP2PDial(argc, argv, stopSignals);
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    ClientArguments::printUsage(stdout);
    return 0;
  }
  const auto arguments = ClientArguments::parse(argc, argv);
  if (!arguments) return arguments.error().report();
  ClientReport report(arguments->json ? ClientReport::Format::json : ClientReport::Format::text, stdout);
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
      [&] { outcome.closed("Video output closed"); }, report);
  const auto printLine = [&report](const std::string& line) { report.line(line); };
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
        .onHostOpened = [viewer, &report](const NetEndpoint& from) {
          if (viewer) viewer->hostOpened();
          report.print({"mediaOpened", {{"from", from.description()}}, "media opened by " + from.description()});
        },
        .onDatagram = nullptr,
        .onMessage = [viewer, &recorder, &report](const ClientMediaRoute::Received& received) {
          if (viewer) viewer->received(received);
          if (const auto* audio = received.message.getIf<msg::AudioBundle>(); audio && recorder) {
            recorder->bundle(audio->bundle);
            return;
          }
          if (viewer && received.message.is<msg::VideoFrame>()) return;
          const std::string kind(received.message.typeName());
          report.print({"media",
                        {{"kind", kind},
                         {"sequence", received.frameSequence.value_or(0)},
                         {"datagrams", received.datagrams},
                         {"keyFrame", received.isKeyFrame}},
                        "media " + kind + " seq=" + std::to_string(received.frameSequence.value_or(0)) +
                            " datagrams=" + std::to_string(received.datagrams) + (received.isKeyFrame ? " key" : "")});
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
    // What this client cannot read is its own failure, told before it dials. Archives of
    // folders go with the sender.
    auto sendItems = SendPaths::prepare(arguments->sendFiles, std::filesystem::temp_directory_path());
    if (!sendItems) {
      std::fprintf(stderr, "tavrel-client: %s\n", sendItems.error().c_str());
      return 2;
    }
    sender = std::make_unique<FileSender>(
        client, [&receiver]() -> std::shared_ptr<FileLaneClient> { return receiver ? receiver->lane() : nullptr; },
        printLine, queue, pool);
    for (auto& item : *sendItems) sender->add(std::move(item));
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
        [&notificationKey, &pushToken, &report](PushRelayRequest request) {
          report.line("push received " + request.method + " " + request.path);
          if (!notificationKey) {
            report.line("push not opened: no notification key yet");
          } else if (auto opened = openPush(request.body, *notificationKey); !opened) {
            report.line("push not opened: " + opened.error());
          } else {
            report.line("push token " + std::string(opened->token == pushToken ? "matches" : "differs") +
                        " production=" + (opened->production ? "true" : "false") + " collapse=\"" +
                        escapedForTerminal(opened->collapse) + "\"");
            report.print({"notification",
                          {{"app", opened->payload.app},
                           {"bundleID", opened->payload.bundleID},
                           {"title", opened->payload.title},
                           {"body", opened->payload.body}},
                          "notification opened: app=" + escapedForTerminal(opened->payload.app) +
                              " bundle=" + escapedForTerminal(opened->payload.bundleID) +
                              " title=" + escapedForTerminal(opened->payload.title) +
                              " body=" + escapedForTerminal(opened->payload.body)});
          }
        });
    if (!listening) {
      std::fprintf(stderr, "tavrel-client: %s\n", listening.error().c_str());
      return 1;
    }
    pushRelay = std::move(*listening);
    report.line("push relay listening on " + arguments->notifications->host + ":" + std::to_string(pushRelay->port()));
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
        if (const auto* icon = message.getIf<msg::HostAppIcon>()) saveAppIcon(arguments->appIcons, *icon, report);
        // A file's progress comes back every 128 KiB sent: acknowledgements, not lines to read.
        const auto* status = message.getIf<msg::FileStatus>();
        if (!status || status->state != FileTransferState::receiving) {
          report.print(HostMessageReport::describe(message, sealed));
        }
        if (receiver) receiver->handle(message);
        if (const auto* format = message.getIf<msg::AudioFormat>(); format && recorder) recorder->format(format->format);
        if (viewer) viewer->controlMessage(message);
        if (const auto* demand = message.getIf<msg::CameraDemand>(); demand && camera) camera->setWanted(demand->wanted);
        if (message.is<msg::CameraKeyframeRequest>() && camera) camera->requestKeyFrame();
        if (const auto* key = message.getIf<msg::NotificationKey>()) notificationKey = key->key;
        // The host says why it ends the session before it closes the connection.
        if (const auto* stop = message.getIf<msg::StopStream>()) {
          outcome.closed("Stopped: " + HostMessageReport::shown(stop->reason.value_or("no reason given")));
        }
        if (const auto* asked = message.getIf<msg::RequestSessionLogs>(); asked && sender) {
          sender->sessionLogsRequested(*asked);
        }
        if (!pairing) return;
        const auto step = pairing->handle(message);
        if (step.code) report.print({"pairingCode", {{"code", *step.code}}, "pairing code " + *step.code});
        if (step.finished) {
          report.print({"pairing", {{"result", *step.finished}}, "pairing " + *step.finished});
          pairingFinished = step.finished;
        }
        if (step.reply) client->send(*step.reply);
      },
      .onStateChange = [&, waitForHello = arguments->waitForHello](TavrelClient::State state) {
        if (state != TavrelClient::State::ready) return;
        outcome.connected();
        const std::string id(NodeKey::loggedID(identity->endpointID()));
        report.print({"connected", {{"id", identity->endpointID()}}, "connected as " + id});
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
        const std::string name(lanPhaseName(phase));
        report.print({"lanSession", {{"phase", name}}, "LAN session " + name});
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
          report.line("push token sent");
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
    report.print({"cameraSent", {{"frames", camera->framesSent()}}, "camera frames sent " + std::to_string(camera->framesSent())});
    camera.reset();
  }
  micTimer.cancel();
  if (mic) {
    const std::int64_t bundles = queue.sync([&] { return micBundlesSent; });
    report.print({"micSent", {{"bundles", bundles}}, "mic sent bundles=" + std::to_string(bundles)});
  }
  report.print({"closed", {{"reason", reason.value_or("no close reported")}},
                "closed: " + reason.value_or("no close reported")});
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
