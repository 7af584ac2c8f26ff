#pragma once

// What the session service uses of local presence, menus and notifications, of the session
// logs, of the application shell's status wording, and of the system's notification centres.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/models/connection_state.h"
#include "host/ports/host_client_id.h"
#include "host/ports/client_services.h"

namespace tavrel {

class SessionLogRecorder;
class PixelBuffer;

class HostLockStateMonitor {
 public:
  virtual ~HostLockStateMonitor() = default;
  std::function<void(bool locked)> onChange;
  virtual bool isLocked() const = 0;
  // "TavrelMac:lock monitor start locked=%d"
  virtual void start() = 0;
  virtual void stop() = 0;
};

class HostMenuBarService {
 public:
  virtual ~HostMenuBarService() = default;
  SendToClient send;
  std::function<void(const std::string& bundleID, bool launch)> activate;
  std::function<bool()> isScreenLocked;
  // The number of Spaces of the display, when the platform can tell.
  virtual std::optional<int> spaceCount(std::uint32_t displayID) const = 0;
  virtual void readMenuBar(const std::string& requestID, HostClientID client) = 0;
  virtual void pressItem(const std::string& requestID, const std::vector<std::uint16_t>& path,
                         const std::vector<std::string>& titles, HostClientID client) = 0;
};

class HostLocalInputLock {
 public:
  virtual ~HostLocalInputLock() = default;
  virtual void engage() = 0;
  // "TavrelMac:inputlock released"
  virtual void release() = 0;
  virtual bool isEngaged() const = 0;
};

class HostLocalActivityMonitor {
 public:
  virtual ~HostLocalActivityMonitor() = default;
  std::function<bool()> wantsArrival;
  std::function<void()> onLocalActivity;
  // Wall time (seconds since 2001) of the last local input seen.
  virtual std::optional<double> lastLocalUseAt() const = 0;
  virtual bool hasTap() const = 0;
  // Logs "TavrelMac:localactivity tapCreate failed — Accessibility revoked?" on failure.
  virtual bool arm() = 0;
  // "TavrelMac:localactivity disarmed"
  virtual void disarm() = 0;
  // Runs `body` on the tap queue with whether the tap is enabled; nothing without a tap.
  virtual void withTap(std::function<void(bool enabled)> body) = 0;
};

class HostLocalCameraSource {
 public:
  virtual ~HostLocalCameraSource() = default;
  // Called on the camera's sample queue.
  std::function<void(const std::shared_ptr<const PixelBuffer>&)> onFrame;
  std::function<void(const std::string&)> onUnavailable;
  virtual void stop() = 0;
  // Starts the Mac's own camera; nothing when it runs.
  virtual void start() {}
  virtual bool isRunning() const { return false; }
};

struct HostNotification {
  std::string bundleID;
  std::string title;
  std::string body;
  std::string appName;
  std::string subtitle;
  double seenAt = 0;  // seconds since 2001
  // "notifdb:" and the stored row's key: what tells two deliveries apart.
  std::string id;
  bool operator==(const HostNotification&) const = default;
};

struct HostPushRoute {
  std::string phoneEndpointID;
  std::string token;
  bool isProduction = false;
  bool operator==(const HostPushRoute&) const = default;
};

class HostNotificationForwarder {
 public:
  virtual ~HostNotificationForwarder() = default;
  std::function<void(const HostNotification&, const std::vector<HostPushRoute>&)> onForward;
  std::function<bool()> isSomebodyAtThisMac;
  std::function<std::vector<HostPushRoute>()> pushRoutes;
  std::function<void()> onEnabledChanged;
  virtual bool isEnabled() const = 0;
  virtual void startWatcher() = 0;
  virtual void stopWatcher() = 0;
  // Opens the system notification database read-only; false without Full Disk Access.
  virtual bool openDatabase() = 0;
};

class HostNotificationFocusPark {
 public:
  virtual ~HostNotificationFocusPark() = default;
  std::function<bool()> isForwardingArmed;
  std::function<bool()> isSomebodyWatching;
  std::function<bool()> isScreenLocked;
  std::function<bool()> isSomebodyAtThisMac;
  // The switch; `isExplicit` when the person chose it, not the session.
  virtual bool isEnabled() const { return false; }
  virtual void setEnabled(bool /*enabled*/, bool /*isExplicit*/) {}
  virtual void migrateIfNeeded(bool forwardingEnabled) = 0;
  virtual void evaluate() = 0;
  virtual void giveBack(const std::string& reason) = 0;
  // Hosting stopped: no re-evaluation until the next evaluate().
  virtual void stopTimer() {}
};

class HostNotificationPushSender {
 public:
  virtual ~HostNotificationPushSender() = default;
  // Posts one sealed notification to the push relay for the phone's token.
  virtual void send(const std::string& /*ciphertext*/, const std::string& /*nonce*/, const std::string& /*token*/,
                    bool /*isProduction*/, const std::optional<std::string>& /*collapse*/) {}
};

// The run's session-log recorder as the session service sees it.
class SessionLogRecorderPort {
 public:
  virtual ~SessionLogRecorderPort() = default;
  virtual void noteActiveSessions(int count, const std::string& deviceLabel) = 0;
  virtual void flushAndEnd() = 0;
  // A position in the live session log; a client's log piece starts at its admission mark.
  using Mark = std::uint64_t;
  // None when no session log is being written.
  virtual std::optional<Mark> mark() const { return std::nullopt; }
  // A copy of the live session log trimmed to the span since `mark`; none when no session log
  // is being written. Blocks: never on the main actor.
  virtual std::optional<std::filesystem::path> currentSessionLog(std::optional<Mark> /*mark*/) { return std::nullopt; }
  // The recorder itself, for the issue report's gathering of the stored logs; none when the
  // session keeps no files.
  virtual std::shared_ptr<SessionLogRecorder> recorder() const { return nullptr; }
};

// The application shell's status wording.
class HostStatusPresentation {
 public:
  struct Snapshot {
    std::string title;
    std::string subtitle;
    std::string diagnosticDetail;
    std::string tone;
    bool operator==(const Snapshot&) const = default;
  };
  virtual ~HostStatusPresentation() = default;
  virtual std::string headline(const ConnectionState& state, const std::vector<std::string>& authorizedNames,
                               bool isRunning) const = 0;
  virtual Snapshot snapshot(const ConnectionState& state, const std::vector<std::string>& authorizedNames,
                            const std::optional<std::string>& statusDetail, bool isRunning) const = 0;
};

// Opens the application's windows.
class HostWindowPresenter {
 public:
  enum class SettingsTab { general, devices, soundAndCamera, notifications, privacy, diagnostics };
  virtual ~HostWindowPresenter() = default;
  // "tavrel" is the Add a Device window.
  virtual void openWindow(const std::string& windowID) = 0;
  virtual void openSettings(SettingsTab tab) = 0;
};

// The default and workspace notification centres: observers run on the main actor.
class SystemNotificationCenters {
 public:
  enum class Event { screenParametersChanged, willSleep, didWake, screensDidSleep, screensDidWake };
  using Token = std::uint64_t;
  virtual ~SystemNotificationCenters() = default;
  virtual Token addObserver(Event event, std::function<void()> handler) = 0;
  virtual void removeObserver(Token token) = 0;
};

}  // namespace tavrel
