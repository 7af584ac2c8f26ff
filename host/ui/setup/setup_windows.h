#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/executor.h"
#include "host/ui/setup/add_device_window_model.h"

class QQmlEngine;

namespace tavrel {

class HostSessionService;

// The Add a Device and Arrange Displays windows' side in C++: the view model `Setup` their QML
// reads (the model's texts from the session's snapshot, the pairing QR image as
// "image://pairingqr/...") and calls, each method an operation of the session service. It keeps the windows'
// presentation flags (the 2 s "Copied", the 8 s wait for a code) on the main actor's timers
// and follows the session through its tracked properties. Qt stays in the source file.
// Main actor only.
class SetupWindows {
 public:
  using DesktopChecks = AddDeviceWindowModel::DesktopChecks;

  // Gives `engine` the context object and the QR image provider; `checks` probes the desktop
  // each time the Add a Device window is shown and on Check Again. It opens connections that
  // can hang for seconds, so it runs on `background` (a serial queue that outlives this) and its
  // answer comes back to the main actor; meanwhile the window says it is checking.
  SetupWindows(QQmlEngine& engine, Executor& mainActor, Executor& background, std::function<DesktopChecks()> checks);
  ~SetupWindows();
  SetupWindows(const SetupWindows&) = delete;
  SetupWindows& operator=(const SetupWindows&) = delete;

  void bind(std::shared_ptr<HostSessionService> session);
  void unbind();
  // Replaces the desktop check (tests hold it to see the window answer meanwhile).
  void setDesktopChecks(std::function<DesktopChecks()> checks);

  // What the Add a Device window shows now, as "key=value" lines (pane, title, rows, texts);
  // for tests and diagnostics.
  std::vector<std::string> addDeviceTexts() const;
  // The Mac Sound, Camera and Microphone rows as "key|on|granted|caption|failure" lines.
  std::vector<std::string> mediaTexts() const;
  // Calls a method of the windows' view model as its control would: "shown", "hidden",
  // "recheck", "showCode", "copyCode", "stopPairing", "acceptNearby", "declineNearby",
  // "addAnother"; the media rows' "mediaShown", and "setMicAllowed" and "setCameraAllowed" with
  // `value`; false when it has no such method.
  bool press(const std::string& action, bool value = false);
  // The pairing code's QR image as PNG bytes at 10 pixels a module; empty without a code.
  std::vector<std::uint8_t> qrPNG() const;

  // The windows' state, which their view model reaches; defined in the source file.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel
