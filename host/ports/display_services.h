#pragma once

// What the session service uses of the virtual and added displays, Fill the Screen and the
// headless display. All on the main actor.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/task.h"
#include "core/models/geometry.h"
#include "host/ports/host_client_id.h"

namespace tavrel {

// The shape of a virtual display, in points and pixels; passed on unchanged.
struct VirtualDisplayShape {
  Size points;
  std::uint32_t pixelWidth = 0;
  std::uint32_t pixelHeight = 0;
  bool operator==(const VirtualDisplayShape&) const = default;
};

class AddedDisplays {
 public:
  struct Key {
    std::string device;
    std::uint16_t number = 0;
    bool operator==(const Key&) const = default;
    auto operator<=>(const Key&) const = default;
  };
  struct Display {
    Key key;
    std::string name;
    std::string deviceName;
    VirtualDisplayShape shape;
    bool useAsDisplay = false;
    // The display of its pool member; none while it has no virtual display.
    std::optional<std::uint32_t> displayID;
    // The clients and desk pipelines showing it now; the session keeps this.
    std::set<HostClientID> watchers;
    // Set while its expiry runs; cancelled by the session while someone watches.
    std::optional<TimerHandle> expiry;
  };
  // Why an add did not make a display.
  enum class AddFailureKind { unsupported, displayGone, stillBeingMade, failed };
  struct AddFailure {
    AddFailureKind kind = AddFailureKind::failed;
    std::string text;  // the failure's own sentence (kind failed)
    bool operator==(const AddFailure&) const = default;
  };
  using AddResult = std::expected<Display, AddFailure>;
  // What a rebuild needs to make a display again.
  struct Snapshot {
    Key key;
    std::string deviceName;
    VirtualDisplayShape shape;
    bool useAsDisplay = false;
    std::optional<Point> origin;
  };

  virtual ~AddedDisplays() = default;

  // Makes the device's added display (number none: one is picked) or answers an existing one.
  virtual Task<AddResult> add(std::string /*device*/, std::string /*deviceName*/,
                              std::optional<std::uint16_t> /*number*/, bool /*useAsDisplay*/,
                              VirtualDisplayShape /*shape*/, std::optional<Point> /*place*/) {
    co_return std::unexpected(AddFailure{AddFailureKind::unsupported, {}});
  }
  // Reshapes the display with that key.
  virtual Task<void> request(Key /*key*/, VirtualDisplayShape /*shape*/) { co_return; }
  // The first display with that number, whatever its device.
  const Display* display(std::uint16_t number) const {
    for (const auto& [key, d] : displays) {
      if (key.number == number) return &d;
    }
    return nullptr;
  }
  const Display* displayWithID(std::uint32_t displayID) const {
    for (const auto& [key, d] : displays) {
      if (d.displayID == displayID) return &d;
    }
    return nullptr;
  }
  // Logs "TavrelMac:added %@ removed (%@) — %@ — %d left"; nothing when no display has the key.
  virtual void remove(const Key& /*key*/, const std::string& /*reason*/, bool /*forgetIdentity*/) {}
  // Removes every display not being made; identities stay. Answers how many went.
  virtual int removeAll(const std::string& /*reason*/) { return 0; }
  // Starts the display's expiry anew: 5 s used as a display, 12 h otherwise.
  virtual void armExpiry(const Key& /*key*/) {}
  virtual bool isMainDisplayAdded() const { return false; }
  virtual void handOverMainDisplay(std::uint32_t /*leaving*/) {}
  virtual std::vector<Snapshot> currentSnapshots() const { return {}; }
  // The client or desk pipeline no longer shows any added display.
  virtual void unwatch(HostClientID client) {
    for (auto& [key, d] : displays) d.watchers.erase(client);
  }

  std::function<bool()> isPanelAsleep;
  std::function<std::optional<int>(std::uint32_t displayID)> spaceCount;
  // Runs the labelled work after every change queued before it.
  std::function<void(std::string label, std::function<Task<void>()> work)> runChange;
  std::function<void()> onChange;
  std::map<Key, Display> displays;
};

class FitScreenNoticeService {
 public:
  virtual ~FitScreenNoticeService() = default;
  // Shows the Fill the Screen notice unless this device was shown it already.
  virtual void showOnce(const std::string& /*deviceName*/, const std::string& /*deviceKey*/, bool /*curtainShowing*/) {}
};

class FitScreenSession {
 public:
  virtual ~FitScreenSession() = default;
  std::function<void()> onLingerBegan;
  std::function<bool()> isDisplayAsleep;
  std::function<void(std::uint32_t displayID, const VirtualDisplayShape&)> onReshapeApplied;
  std::function<void(HostClientID, const std::string& byDevice)> onDisplaced;
  std::function<void(HostClientID, std::optional<std::uint32_t>, std::optional<std::string>, std::uint32_t)> onEnded;

  // The client the active session fills the screen for; none without an active session.
  virtual std::optional<HostClientID> activeOwner() const = 0;
  virtual bool isBuiltDisplay(std::uint32_t displayID) const = 0;
  virtual void endParked(const std::string& reason) = 0;
  virtual void recheckMirrors() = 0;

  virtual bool isEntering() const { return false; }
  // An active, parked or lingering state exists.
  virtual bool holdsDisplay() const { return false; }
  virtual std::set<std::uint32_t> builtDisplayIDs() const { return {}; }
  enum class MirrorCheck { carryOn, repaired, mirrorLost };
  virtual MirrorCheck checkMirrorAfterDisplayChange(const std::string& /*reason*/, bool /*hasDevices*/) {
    return MirrorCheck::carryOn;
  }
  // Ends whatever state exists; the active owner is told `notice`. True when something ended.
  virtual bool end(const std::string& /*reason*/, const std::optional<std::string>& /*notice*/) { return false; }
  // The screens woke: a give-back owed while they slept runs later.
  virtual void displayDidWake() {}

  struct Lingering {
    bool atHome = false;
  };
  virtual std::optional<Lingering> lingering() const { return std::nullopt; }
  // A display held for the client (parked, active, or lingering for its device) that takes
  // the size without display work.
  virtual bool belongsTo(HostClientID /*owner*/, const std::optional<std::string>& /*deviceKey*/,
                         const VirtualDisplayShape& /*size*/) const {
    return false;
  }
  // Makes (or reuses and reshapes) the client's display: its id, or the refusal's text.
  using EnterResult = std::expected<std::uint32_t, std::string>;
  virtual Task<EnterResult> enter(std::string /*deviceName*/, HostClientID /*client*/,
                                  std::optional<std::string> /*deviceKey*/,
                                  std::optional<std::uint32_t> /*returnDisplay*/, double /*pixelWidth*/,
                                  double /*pixelHeight*/) {
    co_return std::unexpected(std::string("This computer can’t fill a screen."));
  }
  enum class ParkKind { parked, ended, nothingParked };
  struct ParkOutcome {
    ParkKind kind = ParkKind::nothingParked;
    std::uint32_t displayID = 0;  // parked only
    bool operator==(const ParkOutcome&) const = default;
  };
  virtual Task<ParkOutcome> parkForLeave(HostClientID /*owner*/) { co_return ParkOutcome{}; }
  virtual Task<ParkOutcome> runLingeringPark() { co_return ParkOutcome{}; }
  // True when it ended or kept a display of the owner.
  virtual bool exit(HostClientID /*owner*/, const std::string& /*reason*/, bool /*keepForReturn*/) { return false; }
  virtual bool reserveLingeringPark() { return false; }
  virtual void endLinger(const std::string& /*reason*/) {}

  // --- What the session's Fill the Screen decision and give-back ask.
  // The client whose display change is entering; none when nothing enters.
  virtual std::optional<HostClientID> reshapeOwner() const { return std::nullopt; }
  // The display is being kept for its departed device's return.
  virtual bool isKeepingDisplayForReturn() const { return false; }
  // No enter under way, the active state is the client's, and its pixel size equals the asked
  // size with each side rounded to an even number of at least 2.
  virtual bool isActive(HostClientID /*client*/, std::uint32_t /*pixelWidth*/, std::uint32_t /*pixelHeight*/) const {
    return false;
  }
  // The active state's display; none without an active state.
  virtual std::optional<std::uint32_t> activeDisplayID() const { return std::nullopt; }
  // The owner of the parked state; none without one.
  virtual std::optional<HostClientID> parkedOwner() const { return std::nullopt; }
  // Adopts a lingering display for this device without display work: its display.
  virtual std::optional<std::uint32_t> adoptLingering(HostClientID /*client*/,
                                                      const std::optional<std::string>& /*deviceKey*/,
                                                      std::uint32_t /*pixelWidth*/, std::uint32_t /*pixelHeight*/) {
    return std::nullopt;
  }
  // For the active state's owner, with nothing entering and a display that can be parked:
  // marks an enter under way with the client as reshapeOwner and reserves the park.
  virtual bool reserveParkForReturn(HostClientID /*owner*/, bool /*keepDisplay*/) { return false; }
};

class HeadlessDisplay {
 public:
  virtual ~HeadlessDisplay() = default;
  std::function<void()> onLost;
  // No real display online, the lid open and the virtual-display interface available.
  virtual bool isNeeded() const = 0;
  virtual Task<bool> build() = 0;
  // Logs "TavrelMac:headless display removed id=%u — %@" when one existed.
  virtual void remove(const std::string& reason) = 0;
  // The headless display's number while it exists.
  virtual std::optional<std::uint32_t> virtualDisplayID() const = 0;
};

// The one pool of virtual displays.
class VirtualDisplayPool {
 public:
  virtual ~VirtualDisplayPool() = default;
  std::function<void()> onChange;
  virtual std::set<std::uint32_t> memberDisplayIDs() const = 0;
  virtual std::set<std::uint32_t> liveAddedDisplayIDs() const = 0;
  // The members set aside behind a live display.
  virtual std::set<std::uint32_t> spareDisplayIDs() const { return {}; }
  enum class Role { fill, standIn, added };
  struct Member {
    std::uint32_t displayID = 0;
    Role role = Role::added;
    bool isSpare = false;
    bool operator==(const Member&) const = default;
  };
  // The members in pool order.
  virtual std::vector<Member> poolMembers() const { return {}; }
};

// Arrangement of the Mac's displays.
class VirtualDisplayService {
 public:
  virtual ~VirtualDisplayService() = default;
  // One configuration setting each display's origin; an empty map does nothing and succeeds.
  virtual bool arrange(const std::map<std::uint32_t, Point>& origins, const std::string& reason) = 0;
  virtual void makeMainDisplay(std::uint32_t displayID, const std::string& reason) = 0;
  // Takes the display out of its mirror set, to the right of the others; answers success.
  virtual bool unmirror(std::uint32_t displayID) = 0;
};

// The process-wide display questions.
class DisplaySystem {
 public:
  virtual ~DisplaySystem() = default;
  virtual bool isVirtualDisplayInterfaceAvailable() const = 0;
  virtual void checkStrandedMirrors() = 0;
  // The online displays in the platform's order, mirrors included; empty on any error.
  virtual std::vector<std::uint32_t> onlineDisplayIDs() const = 0;
};

}  // namespace tavrel
