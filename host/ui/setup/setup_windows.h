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

// The Add a Device and Arrange Displays windows' side in C++: the context object `setup`
// their QML reads (the model's texts, the pairing QR image as "image://pairingqr/...") and the
// one way they act, each action an operation of the session service. It keeps the windows'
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
  // Does what the windows do: "shown", "hidden", "recheck", "showCode", "copy", "stop", "accept",
  // "decline", "addAnother"; and the media rows' "mediaShown", "micOn", "micOff", "cameraOn",
  // "cameraOff".
  void press(const std::string& action);
  // The pairing code's QR image as PNG bytes at 10 pixels a module; empty without a code.
  std::vector<std::uint8_t> qrPNG() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel
