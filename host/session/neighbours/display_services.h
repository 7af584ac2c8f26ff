#pragma once

// What the session service uses of the virtual and added displays, Fill the Screen and the
// headless display. All on the main actor.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/task.h"
#include "core/models/geometry.h"
#include "host/session/host_client_id.h"

namespace tavrel::neighbour {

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
  };

  virtual ~AddedDisplays() = default;
  std::function<bool()> isPanelAsleep;
  std::function<std::optional<int>(std::uint32_t displayID)> spaceCount;
  // Runs the labelled work after every change queued before it.
  std::function<void(std::string label, std::function<Task<void>()> work)> runChange;
  std::function<void()> onChange;
  std::map<Key, Display> displays;

  // --- What the session's requests and give-back ask.
  // The main display is an added display that is not used as a display.
  virtual bool isMainDisplayAdded() const { return false; }
};

class FitScreenNoticeService {
 public:
  virtual ~FitScreenNoticeService() = default;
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
  struct Lingering {
    std::uint32_t displayID = 0;
    bool atHome = false;  // at the Mac's own shape
    bool operator==(const Lingering&) const = default;
  };
  virtual std::optional<Lingering> lingering() const { return std::nullopt; }
  // Adopts a lingering display for this device without display work: its display.
  virtual std::optional<std::uint32_t> adoptLingering(HostClientID /*client*/,
                                                      const std::optional<std::string>& /*deviceKey*/,
                                                      std::uint32_t /*pixelWidth*/, std::uint32_t /*pixelHeight*/) {
    return std::nullopt;
  }
  // For the active state's owner, with nothing entering and a display that can be parked:
  // marks an enter under way with the client as reshapeOwner and reserves the park.
  virtual bool reserveParkForReturn(HostClientID /*owner*/, bool /*keepDisplay*/) { return false; }
  // Ends the owner's parked state or its active display (lingering when asked).
  virtual bool release(HostClientID /*owner*/, const std::string& /*reason*/, bool /*linger*/) { return false; }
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

}  // namespace tavrel::neighbour
