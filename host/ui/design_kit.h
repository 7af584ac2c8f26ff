#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/design/tavrel_support.h"
#include "core/logging/diagnostics_log_exporter.h"

class QQmlEngine;
class QObject;

namespace tavrel {

class Executor;
class FileRevealer;
class SessionLogRecorder;

// The shared views as a QML module: `import Tavrel.Design` gives the tokens (the singleton
// Design), the glass surfaces, buttons and cards, the chips, transport pills and step
// medallions, the display arrangement canvas, the contact-support button and the diagnostic
// log controls; `import Tavrel.DesignModels` gives the C++ models behind the last three;
// `import Tavrel.Settings` gives the settings windows' rows, small views and buttons.
class DesignKit {
 public:
  static constexpr std::string_view importPath = "qrc:/tavrel/imports";

  // What the support views use of the world. The mail and log environments' executors are
  // `mainActor` and `background`.
  struct Services {
    Executor* mainActor = nullptr;
    Executor* background = nullptr;  // the export, staging, the mail helper and the reveal
    TavrelSupport::Environment mail;
    TavrelSupport::LogEnvironment logs;
    // The session service's recorder: "Report a Problem…" attaches its retained logs.
    std::shared_ptr<SessionLogRecorder> sessionLogs;
    // DiagnosticsLogExporter::exportLogs with no since date, and clearLogs, by default.
    std::function<std::expected<std::filesystem::path, DiagnosticsLogExporter::ExportError>(
        std::string_view appLabel, std::string_view deviceLabel)>
        exportLog;
    std::function<void()> clearLog;
    // Shows staged or exported logs in the file manager: the desktop's stand-in for a share
    // sheet. None: the share controls are not offered.
    std::shared_ptr<FileRevealer> revealer;
  };

  // Makes the module importable in `engine`. Main actor.
  static void install(QQmlEngine& engine);
  // Gives the support views of `engine` their services (kept by the engine for its life,
  // replacing earlier ones); without them their buttons do nothing. Main actor.
  static void provide(QQmlEngine& engine, Services services);
  // Lets go of the services `engine` was given (the run ends: what they hold, such as the run's
  // log recorder and its queues, ends before the thread pool they run on). Main actor.
  static void withdraw(QQmlEngine& engine);
  // The desktop's colour scheme ("dark", "light", or empty: the platform theme decides), which
  // every window of `engine` follows at once. Main actor.
  static void setColorScheme(QQmlEngine& engine, std::string_view scheme);
  // The services an engine was given; none before provide(). For the models' use.
  static const Services* services(const QObject& inEngineOf);

  DesignKit() = delete;
};

}  // namespace tavrel
