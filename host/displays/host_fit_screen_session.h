#pragma once

// Fill the Screen: one display of the client's shape, active for its
// client, lingering after the client left (for the same device to take back within 12 h),
// or parked at the shape of this computer's own display. A generation counter makes a step
// whose fit was ended meanwhile give up. Main actor only.
//
// On X nothing is put behind the fill display (see HostVirtualDisplay): the mirror checks
// always hold, and no mirror is ever stranded.

#include <memory>
#include <optional>
#include <string>

#include "host/displays/host_virtual_display.h"

namespace tavrel {

class HostFitScreenSession final : public FitScreenSession, public std::enable_shared_from_this<HostFitScreenSession> {
 public:
  static constexpr double kLingerSeconds = 43200;
  static constexpr double kOwedGiveBackSeconds = 3.0;
  static constexpr int kMostDisplaysForPark = 2;

  static std::shared_ptr<HostFitScreenSession> make(std::shared_ptr<HostVirtualDisplayPool> pool);

  // --- the port
  std::optional<HostClientID> activeOwner() const override;
  bool isBuiltDisplay(std::uint32_t displayID) const override { return builtDisplayIDs_.contains(displayID); }
  void endParked(const std::string& reason) override;
  void recheckMirrors() override {}
  bool isEntering() const override { return isEntering_; }
  bool holdsDisplay() const override { return active_ || lingering_ || parked_; }
  std::set<std::uint32_t> builtDisplayIDs() const override { return builtDisplayIDs_; }
  MirrorCheck checkMirrorAfterDisplayChange(const std::string& reason, bool hasDevices) override;
  bool end(const std::string& reason, const std::optional<std::string>& notice) override;
  void displayDidWake() override;
  std::optional<Lingering> lingering() const override;
  bool belongsTo(HostClientID owner, const std::optional<std::string>& deviceKey,
                 const VirtualDisplayShape& size) const override;
  Task<EnterResult> enter(std::string deviceName, HostClientID client, std::optional<std::string> deviceKey,
                          std::optional<std::uint32_t> returnDisplay, double pixelWidth, double pixelHeight) override;
  Task<ParkOutcome> parkForLeave(HostClientID owner) override;
  Task<ParkOutcome> runLingeringPark() override;
  bool exit(HostClientID owner, const std::string& reason, bool keepForReturn) override;
  bool reserveLingeringPark() override;
  void endLinger(const std::string& reason) override;
  std::optional<HostClientID> reshapeOwner() const override { return reshapeOwner_; }
  bool isKeepingDisplayForReturn() const override { return isKeepingDisplayForReturn_; }
  bool isActive(HostClientID client, std::uint32_t pixelWidth, std::uint32_t pixelHeight) const override;
  std::optional<std::uint32_t> activeDisplayID() const override;
  std::optional<HostClientID> parkedOwner() const override;
  std::optional<std::uint32_t> adoptLingering(HostClientID client, const std::optional<std::string>& deviceKey,
                                              std::uint32_t pixelWidth, std::uint32_t pixelHeight) override;
  bool reserveParkForReturn(HostClientID owner, bool keepDisplay) override;

  HostVirtualDisplay& virtualDisplay() { return *display_; }
  // Each side even and at least 2.
  static Size evenSize(double width, double height);

 private:
  struct Record {
    std::uint32_t displayID = 0;
    HostClientID owner;
    std::optional<std::string> deviceKey;
    std::optional<std::uint32_t> previousPinnedDisplayID;
    Size pixelSize;
    std::optional<VirtualDisplayShape> home;
    bool atHome = false;  // lingering only
  };
  struct Exited {
    HostClientID owner;
    std::optional<std::uint32_t> previous;
    std::uint32_t displayID = 0;
  };

  explicit HostFitScreenSession(std::shared_ptr<HostVirtualDisplayPool> pool);
  void wire();
  std::optional<VirtualDisplayShape> homeShape(std::optional<std::uint32_t> previous) const;
  bool canTake(const VirtualDisplayShape& shape) const;
  bool canTake(Size pixels) const;
  const Record* reshapeTarget(HostClientID client, const std::optional<std::string>& deviceKey, Size pixels) const;
  std::optional<Exited> exitActive(const std::string& reason);
  bool startLinger(const std::string& reason);
  void armLingerExpiry(std::optional<double> seconds);
  void cancelLingerExpiry();
  void lingerExpired();
  void displayTerminatedBySystem();
  void ended(const Record& record, std::optional<std::string> message);
  Executor& main() { return pool_->mainActor(); }

  std::shared_ptr<HostVirtualDisplayPool> pool_;
  std::shared_ptr<HostVirtualDisplay> display_;
  std::optional<Record> active_;
  std::optional<Record> lingering_;
  std::optional<Record> parked_;
  TimerHandle lingerWork_;
  bool isEntering_ = false;
  std::optional<HostClientID> reshapeOwner_;
  int enterGeneration_ = 0;
  bool lingerExpiryOwed_ = false;
  std::set<std::uint32_t> builtDisplayIDs_;
  bool parkReserved_ = false;
  bool isKeepingDisplayForReturn_ = false;
  bool lingeringParkReserved_ = false;
};

}  // namespace tavrel
