#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>
#include <string>

#include "core/logging/tavrel_log_sink.h"
#include "host/ports/display_services.h"
#include "host/ports/testing/neighbour_journal.h"

namespace tavrel::testing {

// Makes displays at once with numbers and ids counted up; fails the adds a test names.
class FakeAddedDisplays : public AddedDisplays {
 public:
  ~FakeAddedDisplays() override;
  FakeAddedDisplays() = default;
  explicit FakeAddedDisplays(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void unwatch(HostClientID client) override {
    if (journal_) journal_->note("addedDisplays.unwatch " + client.shortID());
    AddedDisplays::unwatch(client);
  }
  Task<AddResult> add(std::string device, std::string deviceName, std::optional<std::uint16_t> number,
                      bool useAsDisplay, VirtualDisplayShape shape, std::optional<Point> place) override {
    const std::uint16_t chosen = number.value_or(nextNumber++);
    adds.push_back({Key{device, chosen}, deviceName, shape, useAsDisplay, place});
    if (auto failure = failures.find(chosen); failure != failures.end() && failure->second.second > 0) {
      --failure->second.second;
      co_return std::unexpected(failure->second.first);
    }
    Display display{Key{device, chosen}, "Display " + std::to_string(chosen), deviceName, shape, useAsDisplay,
                    nextDisplayID++, {}, std::nullopt};
    displays[display.key] = display;
    origins[display.key] = place;
    co_return display;
  }
  Task<void> request(Key key, VirtualDisplayShape shape) override {
    reshapes.push_back({key, shape});
    co_return;
  }
  void remove(const Key& key, const std::string& reason, bool forgetIdentity) override {
    if (!displays.erase(key)) return;
    removed.push_back({key, reason, forgetIdentity});
  }
  int removeAll(const std::string& reason) override {
    const int count = static_cast<int>(displays.size());
    for (const auto& [key, d] : displays) removed.push_back({key, reason, false});
    displays.clear();
    return count;
  }
  void armExpiry(const Key& key) override {
    armed.push_back(key);
    if (auto it = displays.find(key); it != displays.end()) it->second.expiry = TimerHandle{};
  }
  bool isMainDisplayAdded() const override { return mainAdded; }
  void handOverMainDisplay(std::uint32_t leaving) override {
    handedOver.push_back(leaving);
    mainAdded = false;
  }
  std::vector<Snapshot> currentSnapshots() const override {
    std::vector<Snapshot> out;
    for (const auto& [key, d] : displays) {
      auto origin = origins.find(key);
      out.push_back({key, d.deviceName, d.shape, d.useAsDisplay,
                     origin == origins.end() ? std::nullopt : origin->second});
    }
    return out;
  }
  // Adds the display as made before the test.
  Display& put(std::string device, std::uint16_t number, std::uint32_t displayID, bool useAsDisplay = false) {
    Display display{Key{device, number}, "Display " + std::to_string(number), device + " phone",
                    VirtualDisplayShape{Size{800, 600}, 1600, 1200}, useAsDisplay, displayID, {},
                    std::nullopt};
    return displays[display.key] = display;
  }

  struct Add {
    Key key;
    std::string deviceName;
    VirtualDisplayShape shape;
    bool useAsDisplay = false;
    std::optional<Point> place;
  };
  struct Removal {
    Key key;
    std::string reason;
    bool forgetIdentity = false;
  };
  std::vector<Add> adds;
  std::vector<std::pair<Key, VirtualDisplayShape>> reshapes;
  std::vector<Removal> removed;
  std::vector<Key> armed;
  std::vector<std::uint32_t> handedOver;
  std::map<Key, std::optional<Point>> origins;
  // Number to (failure, how many more adds of it fail).
  std::map<std::uint16_t, std::pair<AddFailure, int>> failures;
  bool mainAdded = false;
  std::uint16_t nextNumber = 1;
  std::uint32_t nextDisplayID = 500;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeFitScreenNoticeService : public FitScreenNoticeService {
 public:
  ~FakeFitScreenNoticeService() override;
  void showOnce(const std::string& deviceName, const std::string& deviceKey, bool curtainShowing) override {
    shown.push_back(deviceName + " " + deviceKey + (curtainShowing ? " curtain" : ""));
  }
  std::vector<std::string> shown;
};

class FakeVirtualDisplayService : public VirtualDisplayService {
 public:
  ~FakeVirtualDisplayService() override;
  bool arrange(const std::map<std::uint32_t, Point>& origins, const std::string& reason) override {
    arranged.push_back({origins, reason});
    return true;
  }
  void makeMainDisplay(std::uint32_t displayID, const std::string& reason) override {
    madeMain.push_back({displayID, reason});
  }
  bool unmirror(std::uint32_t displayID) override {
    unmirrored.push_back(displayID);
    return unmirrorSucceeds;
  }
  std::vector<std::pair<std::map<std::uint32_t, Point>, std::string>> arranged;
  std::vector<std::pair<std::uint32_t, std::string>> madeMain;
  std::vector<std::uint32_t> unmirrored;
  bool unmirrorSucceeds = true;
};

class FakeFitScreenSession : public FitScreenSession {
 public:
  ~FakeFitScreenSession() override;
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

  std::optional<Lingering> lingering() const override { return lingeringState; }
  bool belongsTo(HostClientID, const std::optional<std::string>&, const VirtualDisplayShape& size) const override {
    askedBelongs.push_back(size);
    return belongs;
  }
  Task<EnterResult> enter(std::string deviceName, HostClientID client, std::optional<std::string>,
                          std::optional<std::uint32_t> returnDisplay, double pixelWidth, double pixelHeight) override {
    journal_->note("fitScreen.enter " + deviceName + " " + client.shortID() + " return=" +
                   std::to_string(returnDisplay.value_or(0)) + " " + std::to_string(static_cast<int>(pixelWidth)) +
                   "x" + std::to_string(static_cast<int>(pixelHeight)));
    if (onEnter) onEnter();
    co_return enterResult;
  }
  Task<ParkOutcome> parkForLeave(HostClientID owner) override {
    journal_->note("fitScreen.parkForLeave " + owner.shortID());
    co_return parkOutcome;
  }
  Task<ParkOutcome> runLingeringPark() override {
    journal_->note("fitScreen.runLingeringPark");
    co_return parkOutcome;
  }
  bool exit(HostClientID owner, const std::string& reason, bool keepForReturn) override {
    journal_->note("fitScreen.exit " + owner.shortID() + " " + reason + (keepForReturn ? " keep" : ""));
    return exitEnds;
  }
  bool reserveLingeringPark() override { return reserves; }
  void endLinger(const std::string& reason) override { journal_->note("fitScreen.endLinger " + reason); }
  bool end(const std::string& reason, const std::optional<std::string>& notice) override {
    journal_->note("fitScreen.end " + reason + (notice ? " — " + *notice : ""));
    return false;
  }

  std::optional<Lingering> lingeringState;
  bool belongs = false;
  mutable std::vector<VirtualDisplayShape> askedBelongs;
  EnterResult enterResult = std::unexpected(std::string("refused"));
  std::function<void()> onEnter;
  ParkOutcome parkOutcome;
  bool exitEnds = false;
  bool reserves = false;

  // What the Fill the Screen decision asks.
  bool isEntering() const override { return entering; }
  std::optional<HostClientID> reshapeOwner() const override { return reshapeOwnerID; }
  bool isKeepingDisplayForReturn() const override { return keepingForReturn; }
  bool isActive(HostClientID client, std::uint32_t width, std::uint32_t height) const override {
    auto even = [](std::uint32_t side) { return std::max<std::uint32_t>(2, (side + 1) / 2 * 2); };
    return !entering && owner == client && activeSize == std::pair{even(width), even(height)};
  }
  std::optional<std::uint32_t> activeDisplayID() const override { return owner ? activeDisplay : std::nullopt; }
  std::optional<HostClientID> parkedOwner() const override { return parked; }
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

  bool entering = false;
  bool keepingForReturn = false;
  bool parkable = false;
  std::optional<HostClientID> reshapeOwnerID;
  std::optional<HostClientID> parked;
  std::optional<std::uint32_t> adoptable;
  std::optional<std::uint32_t> activeDisplay;
  std::pair<std::uint32_t, std::uint32_t> activeSize;

  std::optional<HostClientID> owner;
  std::set<std::uint32_t> builtDisplays;
  std::optional<std::uint32_t> parkedDisplay;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHeadlessDisplay : public HeadlessDisplay {
 public:
  ~FakeHeadlessDisplay() override;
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

class FakeVirtualDisplayPool : public VirtualDisplayPool {
 public:
  ~FakeVirtualDisplayPool() override;
  std::set<std::uint32_t> memberDisplayIDs() const override { return members; }
  std::set<std::uint32_t> liveAddedDisplayIDs() const override { return liveAdded; }
  std::set<std::uint32_t> spareDisplayIDs() const override { return spares; }
  std::vector<Member> poolMembers() const override { return memberList; }
  std::vector<Member> memberList;
  std::set<std::uint32_t> members;
  std::set<std::uint32_t> liveAdded;
  std::set<std::uint32_t> spares;
};

class FakeDisplaySystem : public DisplaySystem {
 public:
  ~FakeDisplaySystem() override;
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
