#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/logging/tavrel_log_sink.h"
#include "host/ports/presence_services.h"
#include "host/ports/testing/neighbour_journal.h"

namespace tavrel::testing {

class FakeHostLockStateMonitor : public HostLockStateMonitor {
 public:
  ~FakeHostLockStateMonitor() override;
  explicit FakeHostLockStateMonitor(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  bool isLocked() const override { return locked; }
  void start() override {
    journal_->note("lockMonitor.start");
    TavrelLogSink::emit("TavrelMac:lock monitor start locked=%d", locked);
  }
  void stop() override { journal_->note("lockMonitor.stop"); }
  bool locked = false;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostMenuBarService : public HostMenuBarService {
 public:
  ~FakeHostMenuBarService() override;
  explicit FakeHostMenuBarService(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  std::optional<int> spaceCount(std::uint32_t displayID) const override {
    auto it = spaces.find(displayID);
    return it == spaces.end() ? std::nullopt : std::optional<int>(it->second);
  }
  void readMenuBar(const std::string& requestID, HostClientID client) override {
    journal_->note("menuBar.readMenuBar " + requestID + " " + client.shortID());
  }
  void pressItem(const std::string& requestID, const std::vector<std::uint16_t>&, const std::vector<std::string>&,
                 HostClientID client) override {
    journal_->note("menuBar.pressItem " + requestID + " " + client.shortID());
  }
  std::map<std::uint32_t, int> spaces;
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostLocalInputLock : public HostLocalInputLock {
 public:
  ~FakeHostLocalInputLock() override;
  explicit FakeHostLocalInputLock(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void engage() override {
    journal_->note("inputLock.engage");
    engaged = true;
  }
  void release() override {
    journal_->note("inputLock.release");
    engaged = false;
    TavrelLogSink::emit("TavrelMac:inputlock released");
  }
  bool isEngaged() const override { return engaged; }
  bool engaged = false;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostLocalActivityMonitor : public HostLocalActivityMonitor {
 public:
  ~FakeHostLocalActivityMonitor() override;
  explicit FakeHostLocalActivityMonitor(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  std::optional<double> lastLocalUseAt() const override { return lastUse; }
  bool hasTap() const override { return tap; }
  bool arm() override {
    journal_->note("localActivity.arm");
    if (!tap && tapCreatable) tap = true;
    if (!tap) TavrelLogSink::emit("TavrelMac:localactivity tapCreate failed — Accessibility revoked?");
    return tap;
  }
  void disarm() override {
    journal_->note("localActivity.disarm");
    tap = false;
    TavrelLogSink::emit("TavrelMac:localactivity disarmed");
  }
  void withTap(std::function<void(bool)> body) override {
    if (tap) body(tapEnabled);
  }

  std::optional<double> lastUse;
  bool tap = false;
  bool tapCreatable = true;
  bool tapEnabled = true;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostLocalCameraSource : public HostLocalCameraSource {
 public:
  ~FakeHostLocalCameraSource() override;
  explicit FakeHostLocalCameraSource(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void stop() override {
    journal_->note("localCamera.stop");
    running = false;
  }
  void start() override {
    journal_->note("localCamera.start");
    running = true;
  }
  bool isRunning() const override { return running; }
  bool running = false;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostNotificationForwarder : public HostNotificationForwarder {
 public:
  ~FakeHostNotificationForwarder() override;
  explicit FakeHostNotificationForwarder(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  bool isEnabled() const override { return enabled; }
  void startWatcher() override { journal_->note("forwarder.watcher.start"); }
  void stopWatcher() override { journal_->note("forwarder.watcher.stop"); }
  bool openDatabase() override { return databaseOpens; }
  bool enabled = false;
  bool databaseOpens = false;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostNotificationFocusPark : public HostNotificationFocusPark {
 public:
  ~FakeHostNotificationFocusPark() override;
  explicit FakeHostNotificationFocusPark(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void migrateIfNeeded(bool forwardingEnabled) override {
    journal_->note(std::string("focusPark.migrateIfNeeded ") + (forwardingEnabled ? "1" : "0"));
  }
  void setEnabled(bool enabled, bool isExplicit) override {
    journal_->note(std::string("focusPark.setEnabled ") + (enabled ? "1 " : "0 ") + (isExplicit ? "1" : "0"));
  }
  void evaluate() override { journal_->note("focusPark.evaluate"); }
  void giveBack(const std::string& reason) override { journal_->note("focusPark.giveBack " + reason); }

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostNotificationPushSender : public HostNotificationPushSender {
 public:
  ~FakeHostNotificationPushSender() override;
  struct Push {
    std::string ciphertext;
    std::string nonce;
    std::string token;
    bool isProduction = false;
  };
  void send(const std::string& ciphertext, const std::string& nonce, const std::string& token, bool isProduction,
            const std::optional<std::string>&) override {
    pushes.push_back({ciphertext, nonce, token, isProduction});
  }
  std::vector<Push> pushes;
};

class FakeSessionLogRecorder : public SessionLogRecorderPort {
 public:
  ~FakeSessionLogRecorder() override;
  explicit FakeSessionLogRecorder(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void noteActiveSessions(int count, const std::string& deviceLabel) override {
    journal_->note("sessionLogs.noteActiveSessions " + std::to_string(count) + " " + deviceLabel);
  }
  void flushAndEnd() override {
    journal_->note("sessionLogs.flushAndEnd");
    TavrelLogSink::emit("—— run ended");
  }
  std::optional<Mark> mark() const override { return position; }
  std::optional<std::filesystem::path> currentSessionLog(std::optional<Mark> from) override {
    journal_->note("sessionLogs.currentSessionLog " + (from ? std::to_string(*from) : std::string("none")));
    return liveLog;
  }
  std::optional<Mark> position;
  std::optional<std::filesystem::path> liveLog;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

// Records what it was given and answers a fixed wording built from it.
class FakeHostStatusPresentation : public HostStatusPresentation {
 public:
  ~FakeHostStatusPresentation() override;
  std::string headline(const ConnectionState& state, const std::vector<std::string>& names,
                       bool isRunning) const override {
    return std::string(isRunning ? "running " : "idle ") + std::to_string(static_cast<int>(state.which())) + " " +
           std::to_string(names.size());
  }
  Snapshot snapshot(const ConnectionState& state, const std::vector<std::string>& names,
                    const std::optional<std::string>& statusDetail, bool isRunning) const override {
    return {headline(state, names, isRunning), statusDetail.value_or(""), "", ""};
  }
};

class FakeHostWindowPresenter : public HostWindowPresenter {
 public:
  ~FakeHostWindowPresenter() override;
  explicit FakeHostWindowPresenter(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void openWindow(const std::string& windowID) override { journal_->note("windows.open " + windowID); }
  void openSettings(SettingsTab tab) override {
    journal_->note("windows.openSettings " + std::to_string(static_cast<int>(tab)));
  }

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

// Notification centres whose events a test posts by hand.
class FakeSystemNotificationCenters : public SystemNotificationCenters {
 public:
  ~FakeSystemNotificationCenters() override;
  explicit FakeSystemNotificationCenters(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  Token addObserver(Event event, std::function<void()> handler) override {
    const Token token = nextToken_++;
    observers_[token] = {event, std::move(handler)};
    journal_->note("notifications.add " + std::to_string(static_cast<int>(event)));
    return token;
  }
  void removeObserver(Token token) override {
    journal_->note("notifications.remove " + std::to_string(token));
    observers_.erase(token);
  }
  void post(Event event) {
    auto copy = observers_;
    for (auto& [token, entry] : copy) {
      if (entry.first == event) entry.second();
    }
  }
  std::size_t observerCount() const { return observers_.size(); }

 private:
  std::shared_ptr<NeighbourJournal> journal_;
  std::map<Token, std::pair<Event, std::function<void()>>> observers_;
  Token nextToken_ = 1;
};

}  // namespace tavrel::testing
