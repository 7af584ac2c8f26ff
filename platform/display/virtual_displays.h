#pragma once

// Displays the host makes itself: what Fill the Screen, added displays and the headless
// display need of the system, and nothing more. A virtual display has a name, a serial, a
// size in pixels and a largest size it may later take; it stands somewhere in the desktop,
// beside the other displays or mirroring one of them (on X: sharing its rectangle); it can be
// resized, moved, made to mirror, and ended. The display registry lists it like any other
// display, under the id that create answers, so capture and input follow it as they follow
// the others.
//
// All calls are synchronous and answer the state afterwards; a backend is used from one
// thread at a time (the host's main actor).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display/display_registry.h"

namespace tavrel {

struct VirtualDisplayDescriptor {
  std::string name;
  std::uint32_t serial = 0;
  DisplayPixelSize pixels;     // what it shows at first
  DisplayPixelSize maxPixels;  // the largest it may be resized to; at least `pixels`
};

// Why a display was not made or not changed.
enum class VirtualDisplayRefusal : std::uint8_t {
  unavailable,  // this system cannot make displays
  noRoom,       // the size is beyond what the system can show
  refused,      // the system said no
};

// One step of a display configuration. Every step of a configuration is applied together.
struct DisplayConfigurationStep {
  DisplayID id = kNoDisplay;
  // Moves the display's top-left corner there (global desktop coordinates, pixels).
  std::optional<std::pair<int, int>> origin;
  // Makes it show the picture of that display; kNoDisplay takes it out of its mirror set.
  std::optional<DisplayID> mirrorOf;
  // Gives one of our displays this size in pixels (within its maximum).
  std::optional<DisplayPixelSize> size;
};

// The status of a configuration: 0 done, kConfigurationFailed when it could not be applied,
// kConfigurationIllegal when a step asks what the system cannot do (a display it does not
// drive asked to mirror, a size beyond the maximum).
inline constexpr int kConfigurationFailed = 1000;
inline constexpr int kConfigurationIllegal = 1001;

class VirtualDisplays {
 public:
  virtual ~VirtualDisplays() = default;

  // Whether this system can make displays at all.
  virtual bool isAvailable() const = 0;
  // The largest frame the desktop may grow to, in pixels.
  virtual DisplayPixelSize maximumDesktop() const = 0;
  // Makes a display with its top-left corner at (x, y). Its id is the registry's.
  virtual std::expected<DisplayID, VirtualDisplayRefusal> create(const VirtualDisplayDescriptor& descriptor, int x,
                                                                 int y) = 0;
  // The sizes a display of ours can take: every size up to its maximum (the system takes any);
  // the display's own size first. Empty for a display that is not ours.
  virtual std::vector<DisplayPixelSize> modes(DisplayID id) const = 0;
  // Applies one configuration; answers its status.
  virtual int configure(const std::vector<DisplayConfigurationStep>& steps) = 0;
  // Ends one of our displays and gives its room back. Unknown ids do nothing.
  virtual void terminate(DisplayID id) = 0;
  // Our displays that still exist.
  virtual std::vector<DisplayID> ownDisplays() const = 0;
  // The serial a display of ours was made with; none for others.
  virtual std::optional<std::uint32_t> serial(DisplayID id) const = 0;

  // Told, on the executor given, when a display of ours ended without terminate (someone
  // else removed it). Runs once per such display.
  void onTerminated(Executor& executor, std::function<void(DisplayID)> handler) {
    std::lock_guard lock(terminationMutex_);
    terminationExecutor_ = executor.weak();
    terminationHandler_ = std::make_shared<std::function<void(DisplayID)>>(std::move(handler));
  }

 protected:
  // Backends call this when a display of theirs went away by itself; safe from any thread.
  void notifyTerminated(DisplayID id) {
    std::lock_guard lock(terminationMutex_);
    if (!terminationHandler_) return;
    terminationExecutor_.post([handler = terminationHandler_, id] { (*handler)(id); });
  }

 private:
  std::mutex terminationMutex_;
  WeakExecutor terminationExecutor_;
  std::shared_ptr<std::function<void(DisplayID)>> terminationHandler_;
};

// What a person is told when this computer cannot make a display of another shape.
inline constexpr std::string_view kCannotReshapeDisplayText =
    "This computer’s X server can’t reshape its display (it needs RandR 1.5 and room to grow its screen).";

// The X server `displayName` (empty means $DISPLAY) as a maker of displays: RandR monitors on
// a frame buffer it grows; null when it cannot be reached or has no RandR 1.5.
std::unique_ptr<VirtualDisplays> makeX11VirtualDisplays(const std::string& displayName = {});

}  // namespace tavrel
