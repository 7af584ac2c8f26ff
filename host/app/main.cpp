#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/await_posted.h"
#include "base/main_actor.h"
#include "base/thread_pool.h"
#include "core/design/tavrel_build_info.h"
#include "core/logging/diagnostics_log_exporter.h"
#include "core/logging/session_log_folders.h"
#include "core/logging/session_log_recorder.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/machine_fingerprint.h"
#include "core/protocol/p2p_secret_key_store.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/tavrel_p2p_constants.h"
#include "host/app/host_app_delegate.h"
#include "host/app/capture_neighbours.h"
#include "host/app/host_backends.h"
#include "host/app/host_neighbour_factory.h"
#include "host/app/host_terminal_commands.h"
#include "host/app/issue_report_source.h"
#include "host/app/terminal_pairing_prompt.h"
#include "host/services/crash_relaunch_agent.h"
#include "host/services/host_login_item.h"
#include "host/services/host_issue_report.h"
#include "host/services/host_power.h"
#include "host/services/host_virtual_camera_service.h"
#include "host/services/notification_forwarding_service.h"
#include "host/session/host_endpoint_identity.h"
#include "host/session/host_session_service.h"
#include "host/transport/host_network_service.h"
#include "host/transport/lan_transport_adapter.h"
#include "host/transport/p2p_transport_adapter.h"
#include "host/session/trusted_phone_store.h"
#include "host/ui/design_kit.h"
#include "host/ui/desktop_shell.h"
#include "host/ui/settings/settings_live_pages.h"
#include "host/services/host_stall_watchdog.h"
#include "host/services/host_updater.h"
#include "platform/display/display_reachability.h"
#include "platform/net/interface_addresses.h"
#include "platform/net/linux/asio_socket_factory.h"
#include "platform/http/https_poster.h"
#include "platform/http/linux/curl_https_poster.h"
#include "platform/mail/mail_composer.h"
#include "platform/notifications/notification_bus_monitor.h"
#include "platform/notifications/user_notifications.h"
#include "platform/p2p/quic/quic_p2p_network.h"
#include "platform/p2p/relay_address.h"
#include "platform/reveal/file_revealer.h"
#include "platform/stall/thread_capturer.h"
#include "platform/storage/user_defaults.h"
#include "platform/system/crash_marker.h"
#include "platform/system/environment.h"
#include "platform/system/process_facts.h"
#include "platform/system/process_memory.h"
#include "platform/system/program_locations.h"
#include "platform/system/stop_signals.h"
#include "platform/system/terminal_input.h"
#include "platform/urlopen/linux/spawned_url_opener.h"
#include "platform/urlopen/settings_opener.h"

namespace {

constexpr std::string_view kUsage =
    "usage: tavrel-host [--pair] [--headless]\n"
    "  --pair       open the pairing window at start and show the pairing code\n"
    "  --headless   no tray item or windows: the terminal alone, as without a display\n"
    "  On standard input (a terminal or a pipe) it takes commands, one a line, each answered\n"
    "  with one line: p opens the pairing window; a or d answers a nearby pairing; send PATH\n"
    "  sends a file or folder to every connected device; hide and show turn Hide Screen on and\n"
    "  off; logs asks every connected device for its session logs; r reports a problem (Report a\n"
    "  Problem…); help lists them all.\n";

// The control port of the last run: a person who typed it into a client expects it to hold.
constexpr std::string_view kListenPortKey = "LANListenPort";
// How long an orderly stop may take after SIGINT or SIGTERM before the process just ends: the
// signal's sender (a service manager, a person at Ctrl-C) gets an end within two seconds.
constexpr double kStopDeadlineSeconds = 1.5;
// Within it, how long the stop waits for the LAN transport's stop to run and for the keyboard
// lanes to be worked off.
constexpr double kLanStopSeconds = 0.4;
constexpr double kLaneDrainSeconds = 0.5;

// Said once at start while no relay is set, and in place of the pairing code.
constexpr std::string_view kNoRelayText =
    "no relay set — remote access and the pairing code are off; run tavrel-relay and name it with "
    "TAVREL_P2P_RELAY (for example TAVREL_P2P_RELAY=relay.example:7842)";
constexpr std::string_view kNoPairingCodeText =
    "No pairing code: it needs a relay (run tavrel-relay and name it with TAVREL_P2P_RELAY).";

struct Options {
  bool openPairing = false;
  bool headless = false;
};

// The options, or the argument that is none of them.
std::expected<Options, std::string> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--pair") {
      options.openPairing = true;
    } else if (argument == "--headless") {
      options.headless = true;
    } else {
      return std::unexpected(std::string(argument));
    }
  }
  return options;
}

// The reference client of this installation or build tree, else the name alone.
std::string clientProgram() {
  return tavrel::ProgramLocations::companion("tavrel-client").value_or("tavrel-client").string();
}

// The address a phone dials: the one the listener is bound to, else this machine's first
// LAN address, else loopback (a client on this machine).
std::string hostAddress(const std::optional<std::string>& listenHost) {
  if (listenHost && !listenHost->empty() && *listenHost != "0.0.0.0" && *listenHost != "::") return *listenHost;
  const auto addresses = tavrel::InterfaceAddresses::ipv4();
  return addresses.empty() ? std::string("127.0.0.1") : addresses.front();
}

// What the Settings window reaches beyond the session's ports: the power facts and the concrete
// forwarder's switch.
tavrel::SettingsPages::Hooks settingsHooks(tavrel::HostSessionService& session,
                                           std::shared_ptr<tavrel::HostPower> power,
                                           std::shared_ptr<std::optional<bool>> wakeOnNetwork) {
  tavrel::SettingsPages::Hooks hooks;
  hooks.hasInternalBattery = [power] { return power->hasInternalBattery(); };
  hooks.isOnACPower = [power] { return power->isOnACPower(); };
  hooks.isKeepActiveHeld = [power] { return power->isKeepActiveHeld(); };
  hooks.wakeOnNetwork = [wakeOnNetwork] { return *wakeOnNetwork; };
  if (auto forwarder = std::dynamic_pointer_cast<tavrel::NotificationForwardingService>(session.notificationForwarding)) {
    hooks.setForwardingEnabled = [forwarder](bool on) { forwarder->setEnabled(on); };
  }
  return hooks;
}

}  // namespace

// The host program: the session service over the LAN transport and the display this machine
// has (an X display when one answers, else a simulated one). It hosts until SIGINT, SIGTERM
// or Quit, then ends every client, stops the transports and exits. With a display (and without
// --headless) it is a desktop application: a tray item with its panel and the windows, on the
// Qt event loop as the main actor. Pairing also happens on the terminal: the pairing code
// while the window is open, and Accept or Decline for a phone that asks to pair nearby,
// answered on standard input.
int main(int argc, char** argv) {
  using namespace tavrel;
  // Before any thread starts: with an arena per busy thread, what encoders freed stayed held
  // after their viewers left.
  ProcessMemory::boundArenas();

  const auto options = parseOptions(argc, argv);
  if (!options) {
    const bool help = options.error() == "--help" || options.error() == "-h";
    if (!help) std::fprintf(stderr, "tavrel-host: unknown option \"%s\"\n", options.error().c_str());
    std::fputs(kUsage.data(), help ? stdout : stderr);
    return help ? 0 : 2;
  }
  std::optional<P2PRelayAddress> ownRelay;
  if (auto relay = Environment::variable("TAVREL_P2P_RELAY"); relay && !relay->empty()) {
    auto address = P2PRelayAddress::parse(*relay);
    if (!address) {
      std::fprintf(stderr, "tavrel-host: TAVREL_P2P_RELAY: %s\n", address.error().description().c_str());
      return 2;
    }
    ownRelay = std::move(*address);
  }

  // A crash leaves a report for the relaunch helper, which reopens the host after it.
  const std::string programName =
      ProcessFacts::executablePath().value_or("tavrel-host").filename().string();
  if (!CrashMarker::install(CrashMarker::standardFolder(), programName)) {
    std::fprintf(stderr, "tavrel-host: crash reports cannot be kept in %s\n", CrashMarker::standardFolder().c_str());
  }

  StopSignals stopSignals;

  // Freed frame and chunk buffers stay for reuse up to a bound; blocks of 16 MiB and more (the
  // largest frame a client may make the host take) go back to the system when freed.
  ProcessMemory::keepFreedBuffersForReuse();

  // The desktop application when a display answers; the terminal alone otherwise.
  std::unique_ptr<DesktopShell> shell;
  if (!options->headless) shell = DesktopShell::start(Environment::variable("DISPLAY").value_or(""));
  MainActor terminalActor;
  Executor& mainActor = shell ? shell->mainActor() : static_cast<Executor&>(terminalActor);
  const auto stopMainActor = [&] {
    if (shell) {
      shell->stop();
    } else {
      terminalActor.stop();
    }
  };

  // The logs of interest start with this launch.
  DiagnosticsLogExporter::beginRun();

  ThreadPool pool;
  // What the program logs goes to this launch's run log as well, and each span in which a
  // device is authorised to a session log of that device (SessionLogs under the data folder);
  // diagnostic exports cut from the run log. It runs on the pool's queues, so it is not left to
  // the process (as the first recorder registered would be): it ends before the pool does.
  const auto recorder =
      SessionLogRecorder::make("Tavrel (Linux)", "TavrelMac", true,
                               {.queues = &pool,
                                .version = std::string(TavrelBuildInfo::version()),
                                .build = std::string(TavrelBuildInfo::buildNumber()),
                                .registersAsCurrent = false});
  const std::string buildDescription = "TavrelMac " + std::string(TavrelBuildInfo::version()) + " (" +
                                       std::string(TavrelBuildInfo::buildNumber()) + ", Linux)";
  // The main-thread stall watchdog, for the run's life: the Qt loop stamps its heartbeat, so it
  // watches the desktop program only.
  const std::unique_ptr<SerialExecutor> stallWriter = pool.makeQueue("quolm.tavrel.stallwatch.report");
  std::shared_ptr<HostStallWatchdog> stallWatchdog;
  if (shell) {
    stallWatchdog = std::make_shared<HostStallWatchdog>(
        HostStallWatchdog::Configuration{
            .reportDirectory = [] { return SessionLogFolders::standard().stallReportsDirectory(); },
            .log = [](const std::string& line) { TavrelLogSink::emit("%@", line); },
            .buildDescription = buildDescription},
        makeThreadCapturer(ThreadCapturerKind::real), *stallWriter, [] { return Clock::system().wallNow(); });
    stallWatchdog->start();
    // Weak: the shell and its loop outlast the watchdog at the program's end.
    const std::weak_ptr<HostStallWatchdog> weak = stallWatchdog;
    shell->watchSteps(
        [weak] {
          if (const auto watchdog = weak.lock()) watchdog->stepBegins();
        },
        [weak] {
          if (const auto watchdog = weak.lock()) watchdog->aboutToWait();
        });
  }
  AsioSocketFactory sockets(pool.ioContext());
  HostBackends backends =
      HostBackends::select(HostDisplayEnvironment::fromProcess(), mainActor, mainActor.clock());
  TavrelLogSink::emit("TavrelMac: host starting %@", backends.label());
  if (!ownRelay) TavrelLogSink::emit("TavrelMac: %@", std::string(kNoRelayText));
  TavrelLogSink::emit("TavrelMac: system events heard: %@", backends.systemEventSources);
  // Connect notices through the session's notification server; its settings pane by the
  // desktop's own settings program.
  std::shared_ptr<UserNotifications> notifications = makeUserNotifications(UserNotificationsKind::real, pool);
  std::shared_ptr<SettingsOpener> settingsOpener = makeSettingsOpener(SettingsOpenerKind::real);

  UserDefaults defaults;
  std::shared_ptr<TerminalPairingPrompt> prompt;
  auto power = std::make_shared<HostPower>(mainActor.clock(), backends.power);
  HostNetworkService::Environment lanEnvironment;
  lanEnvironment.queues = &pool;
  lanEnvironment.sockets = &sockets;
  lanEnvironment.mainActor = &mainActor;
  lanEnvironment.power = power;
  lanEnvironment.makeAdvertiser = [](Executor& events) {
    return makeServiceAdvertiser(ServiceAdvertiserKind::real, events,
                                 [](std::string line) { TavrelLogSink::emit("%@", line); });
  };
  const auto listenHost = Environment::variable("TAVREL_LISTEN_HOST");
  if (listenHost) lanEnvironment.listenHost = *listenHost;
  if (const auto last = defaults.integerValue(kListenPortKey); last && *last > 0 && *last < 65536) {
    lanEnvironment.preferredPort = static_cast<std::uint16_t>(*last);
  }
  lanEnvironment.onPortChosen = [&defaults, &prompt, main = mainActor.weak()](std::uint16_t port) {
    (void)defaults.setInteger(kListenPortKey, port);
    main.post([&prompt, port] {
      if (prompt) prompt->listening(port);
    });
  };
  std::shared_ptr<LANTransportAdapter> lan = LANTransportAdapter::make(std::move(lanEnvironment));
  // Peer-to-peer over QUIC on its own backend queue; the node key, the relays and the
  // remembered sockets are the standard ones of this user.
  QuicP2PNetworkOptions p2pOptions;
  // The network owns its queue: a bind still running as the program ends holds the network,
  // and so the queue it runs on, until it is done.
  std::shared_ptr<Executor> p2pBackend = pool.makeQueue("quolm.tavrel.p2p.backend");
  if (auto host = Environment::variable("TAVREL_P2P_HOST")) p2pOptions.onlyHost = *host;
  p2pOptions.log = [](std::string line) { TavrelLogSink::emit("%@", line); };
  auto p2pEnvironment =
      HostP2PTransport::standardEnvironment(pool, makeQuicP2PNetwork(std::move(p2pBackend), p2pOptions));
  // Remote access goes through a relay of one's own (tavrel-relay), with the access token of
  // the settings: "https://relay.example/", "relay.example:7843", "[2001:db8::9]:7843"; the port
  // is 7842 unless the address names one. Until one is set no relay is tried: the endpoint
  // serves this network only and offers no pairing code.
  p2pEnvironment.relays = [address = ownRelay]() -> std::vector<RelayEndpoint> {
    if (!address) return {};
    return {RelayEndpoint{address->url, address->udpPort(), TavrelP2PConstants::relayAccessToken(UserDefaults())}};
  };
  std::shared_ptr<P2PTransportAdapter> p2p = P2PTransportAdapter::make(std::move(p2pEnvironment));

  auto keyStore = std::make_shared<P2PSecretKeyStore>();
  // This computer's notifications, read off the session bus, go sealed to the paired phones
  // through the push relay: its address (TAVREL_PUSH_URL) and the certificates it must chain to
  // (TAVREL_PUSH_CA_FILE, a PEM file; the system's when unset) are settings.
  RelayPushSender::Settings push{Environment::variable("TAVREL_PUSH_URL").value_or(""),
                                 std::string(TavrelConstants::notificationForwarderURL),
                                 Environment::variable("TAVREL_PUSH_CA_FILE").value_or("")};
  HostNeighbourFactory factory({mainActor, pool, defaults, backends, notifications, power, recorder,
                                makeNotificationBusMonitor(NotificationBusMonitorKind::real), {},
                                makeHttpsPoster(HttpsPosterKind::real, pool), std::move(push),
                                shell ? shell->presenter() : nullptr});

  // Open at Login: an XDG autostart entry that runs this program.
  std::shared_ptr<Executor> loginQueue = pool.makeQueue("quolm.tavrel.mac.loginitem");
  const auto loginItem = HostLoginItem::make(
      {.mainActor = &mainActor,
       .queue = loginQueue.get(),
       .autostartFile = HostLoginItem::standardAutostartFile(),
       .command = ProcessFacts::executablePath().value_or("tavrel-host").string(),
       .userName = Environment::variable("USER").value_or("")});
  std::shared_ptr<HostAppDelegate> delegate;

  // The relaunch helper, registered (or, turned off, removed) on a background queue: it runs
  // systemctl.
  std::shared_ptr<Executor> relaunchQueue = pool.makeQueue("quolm.tavrel.crashRelaunch");
  relaunchQueue->post([&defaults] { CrashRelaunchAgent(CrashRelaunchAgent::standardEnvironment(defaults)).apply(); });

  // Report a Problem…: the mail through xdg-email, else a mailto link; the logs shown in the
  // desktop's file manager when no mail program takes them. Its slow steps run on a queue of
  // its own.
  const std::unique_ptr<SerialExecutor> reportQueue = pool.makeQueue("quolm.tavrel.report");
  const std::shared_ptr<UrlOpener> urlOpener = std::make_shared<SpawnedUrlOpener>();
  const std::shared_ptr<MailComposer> mailComposer = makeMailComposer(MailComposerKind::real);
  const std::shared_ptr<FileRevealer> revealer = makeFileRevealer(FileRevealerKind::real, urlOpener);
  // The run export is cut from this run's log, which the recorder keeps.
  const auto exportRun = [recorder](std::string_view appLabel, std::string_view deviceLabel) {
    return DiagnosticsLogExporter::exportLogs({.recorder = [recorder] { return recorder; }}, appLabel, deviceLabel,
                                              std::nullopt);
  };
  const std::shared_ptr<HostIssueReport> issueReport =
      HostIssueReport::make({.mainActor = &mainActor,
                             .background = reportQueue.get(),
                             .localMacName = [] { return localMacName(); },
                             .composer = mailComposer,
                             .urlOpener = urlOpener,
                             .revealer = revealer,
                             .onFilesKept =
                                 [](const std::vector<std::filesystem::path>& files) {
                                   std::string text = "No mail program took the report. Its files are kept at:\n";
                                   for (const auto& file : files) text += "  " + file.string() + "\n";
                                   std::fputs(text.c_str(), stdout);
                                   std::fflush(stdout);
                                 },
                             .logs = {.exportRun = exportRun}});

  // Updates: the release feed's address (TAVREL_UPDATE_FEED_URL, else the setting; none checks
  // nothing) and the certificates it must chain to (TAVREL_UPDATE_CA_FILE, a PEM file; the
  // system's when unset). Installing stays the package manager's.
  std::shared_ptr<HostUpdater> updater;
  if (shell) {
    const std::string feedURL = Environment::variable("TAVREL_UPDATE_FEED_URL")
                                    .or_else([&] { return defaults.stringValue(HostUpdater::kFeedURLKey); })
                                    .value_or("");
    if (feedURL.empty()) {
      TavrelLogSink::emit(
          "TavrelMac: no update feed set — update checks are off; name one with TAVREL_UPDATE_FEED_URL or "
          "\"updateFeedURL\" in the settings file");
    }
    updater = HostUpdater::make(
        {.mainActor = &mainActor,
         .defaults = &defaults,
         .fetcher = std::make_shared<CurlHttpsPoster>(pool.makeQueue("quolm.tavrel.updater")),
         .feedURL = feedURL,
         .trustedCertificates = Environment::variable("TAVREL_UPDATE_CA_FILE").value_or(""),
         .currentVersion = std::string(TavrelBuildInfo::version()),
         .wallNow = [] { return Clock::system().wallNow(); },
         .log = [](const std::string& line) { TavrelLogSink::emit("%@", line); }});
  }

  std::shared_ptr<HostSessionService> session;
  std::shared_ptr<HostTerminalCommands> commands;
  std::unique_ptr<TerminalInput> terminal;
  TrackedObservation pairingAtStart;

  // The transports stop on their own queues: the stop waits until the LAN stop has run, so that
  // every client has been told by its connection closing; but not past a bound, whatever a
  // flood of dials left queued ahead of it (the sockets close with the process all the same).
  const auto awaitLanStop = [&lan] {
    if (!awaitPosted(lan->service().networkQueue(), kLanStopSeconds)) {
      TavrelLogSink::emit("TavrelMac: the LAN stop is still queued — ending without waiting for it");
    }
  };

  // Main actor: the application's termination. As the application delegate's: the run's log
  // ends first, then hosting, then the default input and the keyboard lanes.
  bool terminating = false;
  std::function<void(const std::string&)> terminateHost = [&](const std::string& why) {
    // Quit and a stop signal may both come: the first ends the program.
    if (std::exchange(terminating, true)) return;
    TavrelLogSink::emit("%@", why);
    pairingAtStart.reset();
    if (prompt) prompt->stop();
    if (session) {
      if (delegate) {
        delegate->applicationWillTerminate();
      } else {
        session->sessionLogs->flushAndEnd();
        session->stopHosting();
        // The default input the virtual microphone took goes back before the process ends.
        const auto micDefault = factory.micDefaultInput();
        micDefault->active = false;
        micDefault->restoreSaved("release");
        awaitLanStop();
        factory.inputInjection()->drainLanes(kLaneDrainSeconds);
      }
      TavrelLogSink::emit("TavrelMac: hosting stopped — every client ended, transports stopped");
    }
    prompt.reset();
    commands.reset();
    if (shell) shell->close();
    session.reset();
    stopMainActor();
  };

  mainActor.post([&] {
    session = HostSessionService::make({.mainActor = &mainActor,
                                        .defaults = &defaults,
                                        .lan = lan,
                                        .p2p = p2p,
                                        .neighbours = &factory,
                                        .queues = &pool,
                                        .keyStore = keyStore,
                                        .displays = backends.displays.get(),
                                        .displaySet = backends.label(),
                                        .keyMonitors = backends.keys.get(),
                                        .notifications = notifications.get(),
                                        .settingsOpener = settingsOpener.get(),
                                        .memory = {.trim = [] { ProcessMemory::trimFreeMemory(); },
                                                   .dropPreparations =
                                                       [encoder = backends.encoder] {
                                                         if (encoder) encoder->dropPreparedAhead();
                                                       },
                                                   .keepFreed = [](bool serving) {
                                                     ProcessMemory::keepFreedBuffers(serving);
                                                   }}});
    const std::weak_ptr<HostSessionService> weak = session;
    factory.bind(weak);
    auto& hooks = session->hostingHooks;
    hooks.hasTrustedPhones = [weak] {
      const auto service = weak.lock();
      return service && !service->trustedPhones().entries().get().empty();
    };
    hooks.armPairingWindow = [weak] {
      if (auto service = weak.lock()) service->armPairingWindow();
    };
    hooks.hostEndpointID = [weak]() -> std::optional<std::string> {
      const auto service = weak.lock();
      return service ? service->endpointIdentity().endpointID() : std::nullopt;
    };
    hooks.machineFingerprint = [] { return MachineFingerprint::current(); };

    // Each line typed on the terminal (or given on a pipe) is a command (HostTerminalCommands).
    // Other input (a file, /dev/null) is no person typing and is not read.
    const bool readsKeys = TerminalInput::standardInput() != TerminalInput::Source::other;
    prompt = TerminalPairingPrompt::make(
        session, mainActor, stdout,
        {.clientProgram = clientProgram(),
         .hostAddress = hostAddress(listenHost),
         .readsKeys = readsKeys,
         .noPairingCode = ownRelay ? std::nullopt : std::optional<std::string>(kNoPairingCodeText)});
    prompt->start();
    if (readsKeys) {
      HostTerminalCommands::Hooks hooks;
      hooks.reportProblem = [weak, &issueReport] {
        if (auto service = weak.lock()) issueReport->prepare(issueReportSource(*service));
      };
      if (DesktopShell* const windows = shell.get()) {
        hooks.openSettings = [windows](HostTerminalCommands::SettingsTab tab) {
          windows->presenter()->openSettings(tab);
        };
        hooks.settingsTexts = [windows](const std::string& tab) { return windows->settingsLivePages().texts(tab); };
        // The live pages and the General and Notifications pages know distinct actions; each
        // passes over the other's.
        hooks.pressSetting = [windows](const std::string& action, const std::string& value) {
          windows->settingsLivePages().press(action, value);
          windows->settingsPages().press(action, value);
        };
      }
      commands = std::make_shared<HostTerminalCommands>(weak, prompt, stdout, std::move(hooks));
      terminal = TerminalInput::start([main = mainActor.weak(), weakCommands = std::weak_ptr(commands)](std::string line) {
        main.post([weakCommands, line = std::move(line)] {
          if (auto commands = weakCommands.lock()) commands->run(line);
        });
      });
    }

    if (options->openPairing) {
      // Once hosting runs (after the start's own first-start pairing), unless already open.
      pairingAtStart = session->isRunning.observe([weak, &mainActor] {
        const auto service = weak.lock();
        if (!service || !service->isRunning.get()) return;
        mainActor.post([weak] {
          const auto service = weak.lock();
          if (service && !service->pairingEnrollmentActive.get()) service->armPairingWindow();
        });
      });
    }

    if (shell) {
      // The application: the delegate's launch steps, the tray item whose start-up task
      // starts hosting, and the windows.
      delegate = HostAppDelegate::make(
          {.mainActor = &mainActor,
           .presenter = shell->presenter(),
           .currentSession = [] { return HostSessionService::current(); },
           .screenCount = [&backends] { return static_cast<int>(backends.displays->displays().size()); },
           .giveBackDefaultInput =
               [&factory] {
                 const auto input = factory.micDefaultInput();
                 input->active = false;
                 input->restoreSaved("release");
               },
           .drainKeyboardLanes =
               [&factory, &awaitLanStop] {
                 awaitLanStop();
                 factory.inputInjection()->drainLanes(kLaneDrainSeconds);
               },
           .resumeAfterRelaunch =
               [&defaults] {
                 return defaults.boolValue(HostVirtualCameraService::resumeKey).value_or(false);
               }});
      delegate->applicationDidFinishLaunching();
      updater->start();
      loginItem->refresh();
      // The start of hosting reads whether the computer wakes for network access; Settings
      // shows the last answer.
      auto wakeOnNetwork = std::make_shared<std::optional<bool>>();
      session->hostingHooks.storeWakeOnNetwork = [wakeOnNetwork](std::optional<bool> value) {
        *wakeOnNetwork = value;
      };
      shell->show(session, loginItem,
                  {.labelAppeared = [&] { delegate->labelAppeared(session); },
                   .quit = [&] { terminateHost("TavrelMac: host stopping on Quit"); },
                   .updater = updater,
                   .reportProblem =
                       [&] {
                         if (session) issueReport->prepare(issueReportSource(*session));
                       },
                   .reportIsPreparing = &issueReport->isPreparing(),
                   .reportNotice = &issueReport->notice(),
                   .showReportInFolder = [&] { issueReport->showInFolder(); },
                   // Settings' Diagnostics: its mail, its log's export, share and clear.
                   .support = DesignKit::Services{.mainActor = &mainActor,
                                                  .background = reportQueue.get(),
                                                  .mail = {.composer = mailComposer, .urlOpener = urlOpener},
                                                  .logs = {.exportRun = exportRun},
                                                  .sessionLogs = recorder,
                                                  .exportLog = exportRun,
                                                  .revealer = revealer},
                   .buildDescription = buildDescription,
                   .version = std::string(TavrelBuildInfo::version()),
                   .settings = settingsHooks(*session, power, wakeOnNetwork)});
      return;
    }
    session->refreshNotificationSettings();
    session->startHostingWhenReady();
    if (!session->isRunning.get() && !session->isVerifyingCapture.get()) {
      TavrelLogSink::emit("TavrelMac: hosting not started — screen capture or input injection is not permitted");
    }
  });

  // The orderly stop runs on the main actor; should it not be done in time (a long task ahead
  // of it, a stop that hangs), the process ends anyway, within two seconds of the signal.
  stopSignals.waitThen(
      [&](int received) {
        mainActor.post([&, received] { terminateHost("TavrelMac: host stopping on signal " + std::to_string(received)); });
      },
      kStopDeadlineSeconds,
      [] { TavrelLogSink::emit("TavrelMac: host stop overdue — ending without the orderly stop"); });
  // The display going away ends the run as Quit does. The terminal host then ends as after a
  // stop signal. The desktop application ends there and then, with the status of an orderly
  // stop: what is left of it (the toolkit's end and teardown) talks to the server that is gone.
  constexpr std::string_view kDisplayWentAway = "TavrelMac: host stopping — the display went away";
  onDisplayConnectionLost([&, main = mainActor.weak()] {
    main.post([&] {
      if (shell) {
        shell->displayLost();
      } else {
        terminateHost(std::string(kDisplayWentAway));
      }
    });
  });
  if (shell) {
    shell->onDisplayLost([&] {
      if (!mainActor.isCurrent()) {
        TavrelLogSink::emit("TavrelMac: host stopping — the display went away (ended off the main thread)");
        return;
      }
      terminateHost(std::string(kDisplayWentAway));
      TavrelLogSink::emit("TavrelMac: host stopped");
      std::fflush(nullptr);
      std::_Exit(0);
    });
    shell->run();
  } else {
    terminalActor.run();
  }
  // Quit or a signal ended the run: no signal, nor the display's loss, may reach the actor that
  // has stopped. What is left (joining threads, destroying what the run made) is still bound by
  // a signal's deadline: it gives nothing back that the system does not take back anyway.
  stopSignals.orderlyStopEnded(
      [] { TavrelLogSink::emit("TavrelMac: host end overdue — ending after the orderly stop, without the rest"); });
  onDisplayConnectionLost(nullptr);
  // The reader's lines post to the main actor, which has stopped: they are dropped.
  if (terminal) terminal->stop();
  TavrelLogSink::emit("TavrelMac: host stopped");
  return 0;
}
