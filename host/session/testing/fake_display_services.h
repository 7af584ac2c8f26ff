#pragma once

#include <algorithm>
#include <memory>
#include <utility>
#include <string>

#include "core/logging/tavrel_log_sink.h"
#include "host/session/neighbours/display_services.h"
#include "host/session/testing/neighbour_journal.h"

namespace tavrel::testing {

class FakeAddedDisplays : public neighbour::AddedDisplays {
 public:
  bool isMainDisplayAdded() const override { return mainDisplayAdded; }
  bool mainDisplayAdded = false;
};
class FakeFitScreenNoticeService : public neighbour::FitScreenNoticeService {};

class FakeFitScreenSession : public neighbour::FitScreenSession {
 public:
  explicit FakeFitScreenSession(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  std::optional<HostClientID> activeOwner() const override { return owner; }
  bool isBuiltDisplay(std::uint32_t displayID) const override { return builtDisplays.contains(displayID); }
  void endParked(const std::string& reason) override {
    journal_->note("fitScreen.endParked " + reason);
    if (parkedDisplay) {
      TavrelLogSink::emit("TavrelMac:fitscreen parked display ended reason=%@ display=%u", reason, *parkedDisplay);
      parkedDisplay.reset();
    }
  }
  void recheckMirrors() override { journal_->note("fitScreen.recheckMirrors"); }

  bool isEntering() const override { return entering; }
  bool holdsDisplay() const override { return owner || parked || lingeringState; }
  bool end(const std::string& reason, const std::optional<std::string>& notice) override {
    journal_->note("fitScreen.end " + reason + " | " + notice.value_or("-"));
    const bool ended = holdsDisplay();
    owner.reset();
    parked.reset();
    lingeringState.reset();
    return ended;
  }
  std::optional<HostClientID> reshapeOwner() const override { return reshapeOwnerID; }
  bool isKeepingDisplayForReturn() const override { return keepingForReturn; }
  bool isActive(HostClientID client, std::uint32_t width, std::uint32_t height) const override {
    auto even = [](std::uint32_t side) { return std::max<std::uint32_t>(2, (side + 1) / 2 * 2); };
    return !entering && owner == client && activeSize == std::pair{even(width), even(height)};
  }
  std::optional<std::uint32_t> activeDisplayID() const override { return owner ? activeDisplay : std::nullopt; }
  std::optional<HostClientID> parkedOwner() const override { return parked; }
  std::optional<Lingering> lingering() const override { return lingeringState; }
  std::optional<std::uint32_t> adoptLingering(HostClientID client, const std::optional<std::string>& deviceKey,
                                              std::uint32_t width, std::uint32_t height) override {
    journal_->note("fitScreen.adoptLingering " + client.shortID() + " " + deviceKey.value_or("-") + " " +
                   std::to_string(width) + "x" + std::to_string(height));
    return adoptable;
  }
  bool reserveParkForReturn(HostClientID owner_, bool keepDisplay) override {
    journal_->note("fitScreen.reserveParkForReturn " + owner_.shortID() + (keepDisplay ? " keep" : ""));
    if (!parkable || owner != owner_ || entering) return false;
    entering = true;
    reshapeOwnerID = owner_;
    return true;
  }
  bool release(HostClientID owner_, const std::string& reason, bool linger) override {
    journal_->note("fitScreen.release " + owner_.shortID() + " " + reason + (linger ? " linger" : ""));
    if (parked == owner_) {
      parked.reset();
      return true;
    }
    if (owner == owner_) {
      owner.reset();
      return true;
    }
    return false;
  }

  bool entering = false;
  bool keepingForReturn = false;
  bool parkable = false;
  std::optional<HostClientID> reshapeOwnerID;
  std::optional<HostClientID> parked;
  std::optional<Lingering> lingeringState;
  std::optional<std::uint32_t> adoptable;
  std::optional<std::uint32_t> activeDisplay;
  std::pair<std::uint32_t, std::uint32_t> activeSize;
  std::optional<HostClientID> owner;
  std::set<std::uint32_t> builtDisplays;
  std::optional<std::uint32_t> parkedDisplay;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHeadlessDisplay : public neighbour::HeadlessDisplay {
 public:
  explicit FakeHeadlessDisplay(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  bool isNeeded() const override { return needed; }
  Task<bool> build() override {
    journal_->note("headless.build");
    if (buildSucceeds) displayID = nextDisplayID;
    return answer(buildSucceeds);
  }
  void remove(const std::string& reason) override {
    journal_->note("headless.remove " + reason);
    if (displayID) {
      TavrelLogSink::emit("TavrelMac:headless display removed id=%u — %@", *displayID, reason);
      displayID.reset();
    }
  }
  std::optional<std::uint32_t> virtualDisplayID() const override { return displayID; }

  bool needed = false;
  bool buildSucceeds = true;
  std::uint32_t nextDisplayID = 900;
  std::optional<std::uint32_t> displayID;

 private:
  static Task<bool> answer(bool value) { co_return value; }
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeVirtualDisplayPool : public neighbour::VirtualDisplayPool {
 public:
  std::set<std::uint32_t> memberDisplayIDs() const override { return members; }
  std::set<std::uint32_t> liveAddedDisplayIDs() const override { return liveAdded; }
  std::set<std::uint32_t> spareDisplayIDs() const override { return spares; }
  std::set<std::uint32_t> members;
  std::set<std::uint32_t> liveAdded;
  std::set<std::uint32_t> spares;
};

class FakeDisplaySystem : public neighbour::DisplaySystem {
 public:
  explicit FakeDisplaySystem(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  bool isVirtualDisplayInterfaceAvailable() const override { return interfaceAvailable; }
  void checkStrandedMirrors() override { journal_->note("displays.checkStrandedMirrors"); }
  std::vector<std::uint32_t> onlineDisplayIDs() const override { return online; }

  bool interfaceAvailable = true;
  std::vector<std::uint32_t> online{1};

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

}  // namespace tavrel::testing
