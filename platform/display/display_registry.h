#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"

namespace tavrel {

// A display's identifier. Stable for as long as the display is connected; 0 is "no display"
// (what mirrorsDisplay answers for a display that mirrors nothing).
using DisplayID = std::uint32_t;
inline constexpr DisplayID kNoDisplay = 0;

// A rectangle in the global desktop space, in points: origin at the top-left corner of the
// main display, y growing downwards (the X root window's coordinates).
struct DisplayRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const DisplayRect&) const = default;
};

struct DisplayPixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const DisplayPixelSize&) const = default;
};

// Everything the registry knows about one display.
struct DisplayRecord {
  DisplayID id = kNoDisplay;
  std::string name;                // the name people see, e.g. "HDMI-1" or "Built-in Display"
  DisplayRect frame;               // bounds in points
  DisplayRect visibleFrame;        // the frame minus panels and docks
  double scale = 1;                // pixels per point
  DisplayPixelSize modePixels;     // the current mode's size in pixels
  double physicalHeightMm = 0;     // 0 when the display does not say
  bool active = true;              // false while asleep or switched off (still online)
  bool builtIn = false;            // a laptop's own panel
  bool isMain = false;             // at most one display in a table
  DisplayID mirrors = kNoDisplay;  // the display this one shows the picture of
  bool operator==(const DisplayRecord&) const = default;
};

// One entry of the screen list: the displays that show their own picture, main first.
struct DisplayScreen {
  DisplayID id = kNoDisplay;
  DisplayRect frame;
  DisplayRect visibleFrame;
  double scale = 1;
  std::string name;
  bool operator==(const DisplayScreen&) const = default;
};

// Ends a change subscription when destroyed (or when reset()).
class DisplayChangeSubscription {
 public:
  DisplayChangeSubscription() = default;
  explicit DisplayChangeSubscription(std::function<void()> end) : end_(std::move(end)) {}
  DisplayChangeSubscription(DisplayChangeSubscription&& other) noexcept : end_(std::move(other.end_)) {
    other.end_ = nullptr;
  }
  DisplayChangeSubscription& operator=(DisplayChangeSubscription&& other) noexcept;
  ~DisplayChangeSubscription() { reset(); }
  void reset();

 private:
  std::function<void()> end_;
};

// The one place every subsystem asks about screens: the session, capture, input and the
// virtual displays. Backends provide the table of online displays in their order and raise
// the change notice; every question is answered from that table, so all backends agree on
// what "main", "mirrors" and "online" mean.
//
// Queries are safe from any thread and answer the state as of the call. The change notice
// (displays added, removed, mirrored, rescaled, asleep, woken) runs on the executor each
// subscriber names, once per change seen, never after its subscription ended.
class DisplayRegistry {
 public:
  virtual ~DisplayRegistry() = default;

  // Every online display, in the backend's order (main first when there is one).
  virtual std::vector<DisplayRecord> displays() const = 0;

  // The screens in order, main first: online, active displays that mirror nobody.
  std::vector<DisplayScreen> screens() const;
  std::vector<DisplayID> onlineDisplayIDs() const;
  std::vector<DisplayID> activeDisplayIDs() const;
  // kNoDisplay when no display is online.
  DisplayID mainDisplayID() const;
  bool isOnline(DisplayID id) const;
  // The display `id` mirrors, kNoDisplay when none (or `id` is unknown).
  DisplayID mirrorsDisplay(DisplayID id) const;
  std::optional<DisplayID> builtInDisplayID() const;
  std::optional<DisplayRecord> display(DisplayID id) const;
  std::optional<DisplayRect> bounds(DisplayID id) const;
  std::optional<DisplayPixelSize> currentModePixelSize(DisplayID id) const;
  std::optional<double> physicalHeightMm(DisplayID id) const;

  // `handler` runs on `executor` after each change. The handler should hold its owner weakly.
  DisplayChangeSubscription onChange(Executor& executor, std::function<void()> handler);

 protected:
  // Backends call this after the table changed; safe from any thread.
  void notifyChanged();

 private:
  struct Observer {
    std::uint64_t token = 0;
    WeakExecutor executor;
    // Shared with the posted notices: cleared when the subscription ends, so that a notice
    // already on its way does nothing.
    std::shared_ptr<std::atomic<bool>> live;
    std::shared_ptr<std::function<void()>> handler;
  };
  struct Observers {
    std::mutex mutex;
    std::uint64_t nextToken = 1;
    std::vector<Observer> list;
  };
  std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
};

enum class DisplayRegistryKind : std::uint8_t { simulated, real };

// real: the X server named by DISPLAY through RandR; null when it cannot be reached or has
// no RandR 1.5. simulated: a SimDisplayRegistry with one 1920 x 1080 main display.
std::unique_ptr<DisplayRegistry> makeDisplayRegistry(DisplayRegistryKind kind);

}  // namespace tavrel
