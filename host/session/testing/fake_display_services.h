#pragma once

#include <memory>
#include <string>

#include "core/logging/tavrel_log_sink.h"
#include "host/session/neighbours/display_services.h"
#include "host/session/testing/neighbour_journal.h"

namespace tavrel::testing {

class FakeAddedDisplays : public neighbour::AddedDisplays {};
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
