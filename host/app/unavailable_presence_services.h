#pragma once

// Local presence, menus and notifications on a host that has none of them yet: the screen
// counts as unlocked, no menu bar or notification database can be read, the Mac's own input
// is never watched or locked. Each says so where its interface has a way to.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/ports/presence_services.h"

namespace tavrel {

class UnavailableLockStateMonitor final : public HostLockStateMonitor {
 public:
  bool isLocked() const override { return false; }
  void start() override { TavrelLogSink::emit("TavrelMac:lock monitor start locked=%d", 0); }
  void stop() override {}
};

class UnavailableMenuBarService final : public HostMenuBarService {
 public:
  std::optional<int> spaceCount(std::uint32_t) const override { return std::nullopt; }
  void readMenuBar(const std::string& requestID, HostClientID client) override {
    TavrelLogSink::emit("TavrelMac:client=%@ menu bar %@ not read — menus are not available on this host",
                        client.shortID(), requestID);
  }
  void pressItem(const std::string& requestID, const std::vector<std::uint16_t>&, const std::vector<std::string>&,
                 HostClientID client) override {
    TavrelLogSink::emit("TavrelMac:client=%@ menu item %@ not pressed — menus are not available on this host",
                        client.shortID(), requestID);
  }
};

class UnavailableLocalInputLock final : public HostLocalInputLock {
 public:
  void engage() override {}
  void release() override {}
  bool isEngaged() const override { return false; }
};

class UnavailableLocalActivityMonitor final : public HostLocalActivityMonitor {
 public:
  std::optional<double> lastLocalUseAt() const override { return std::nullopt; }
  bool hasTap() const override { return false; }
  bool arm() override { return false; }
  void disarm() override {}
  void withTap(std::function<void(bool)>) override {}
};

class UnavailableLocalCameraSource final : public HostLocalCameraSource {
 public:
  void stop() override {}
};

class UnavailableNotificationForwarder final : public HostNotificationForwarder {
 public:
  bool isEnabled() const override { return false; }
  void startWatcher() override {}
  void stopWatcher() override {}
  bool openDatabase() override { return false; }
};

class UnavailableNotificationFocusPark final : public HostNotificationFocusPark {
 public:
  void migrateIfNeeded(bool) override {}
  void evaluate() override {}
  void giveBack(const std::string&) override {}
};

class UnavailableNotificationPushSender final : public HostNotificationPushSender {};

class UnavailableSessionLogRecorder final : public SessionLogRecorderPort {
 public:
  void noteActiveSessions(int, const std::string&) override {}
  void flushAndEnd() override {}
};

// The terminal host has no windows: a request to open one is logged (pairing is on the terminal).
class TerminalWindowPresenter final : public HostWindowPresenter {
 public:
  void openWindow(const std::string& windowID) override;
  void openSettings(SettingsTab tab) override;
};

}  // namespace tavrel
