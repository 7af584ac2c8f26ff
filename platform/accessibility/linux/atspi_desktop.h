#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/accessibility/linux/atspi_bus.h"

struct sd_bus;

namespace tavrel {

// What the toolkits tell of their windows and focus on the accessibility bus.
struct AtspiEvent {
  enum class Kind : std::uint8_t { windowActivated, windowDeactivated, focusGained };
  Kind kind = Kind::windowActivated;
  AtspiRef source;
  bool operator==(const AtspiEvent&) const = default;
};

// A top-level window of an application: a frame or dialog people switch to, or another window
// (a pop-up menu's).
struct AtspiWindow {
  AtspiRef ref;
  ProcessID pid = 0;
  std::string title;
  bool normal = true;  // a frame or a dialog
  bool active = false;
  bool showing = false;
  bool iconified = false;
  bool operator==(const AtspiWindow&) const = default;
};

// An application registered on the accessibility bus.
struct AtspiApplication {
  ProcessID pid = 0;
  std::string name;
  AtspiRef root;
  bool operator==(const AtspiApplication&) const = default;
};

// A desktop whose windows only the accessibility bus shows: in a Wayland session no client sees
// the compositor's window list, but the toolkits (GTK 3 and 4, Qt) put each application's tree
// on the bus. The applications, their top-level windows and which window is active come from
// there; activations and focus changes from the toolkits' own events, which a connection of its
// own asks the bus's registry for and hears on a thread of its own. Where a window is on the
// screen is not known: a Wayland toolkit knows only its windows' sizes, and says the rest in
// the window's own coordinates.
//
// The active window is the top-level window last activated while it stays active (a pop-up
// menu's while it is open, its frame's before and after); before the first activation, and
// whenever that window no longer says it is active, the applications' windows are asked (at
// most once a second while none is). Safe from any thread.
class AtspiDesktop {
 public:
  using Listener = std::function<void(const AtspiEvent&)>;

  // Null when the bus at `address` does not answer or its registry cannot be asked for events.
  static std::shared_ptr<AtspiDesktop> open(const std::string& address);
  ~AtspiDesktop();
  AtspiDesktop(const AtspiDesktop&) = delete;
  AtspiDesktop& operator=(const AtspiDesktop&) = delete;

  const std::shared_ptr<AtspiBus>& bus() const { return bus_; }
  // Those with a process, in the registry's order.
  std::vector<AtspiApplication> applications(double timeout);
  std::optional<AtspiApplication> application(ProcessID pid, double timeout);
  // The application's top-level windows, in its order.
  std::vector<AtspiWindow> windows(const AtspiApplication& app, double timeout);
  std::optional<AtspiWindow> activeWindow();

  // `listener` runs on the event thread, one event at a time, until removed; it must not block.
  std::uint64_t addListener(Listener listener);
  // Once this returns the listener runs no more (also when called from a listener).
  void removeListener(std::uint64_t id);

 private:
  AtspiDesktop(std::shared_ptr<AtspiBus> bus, sd_bus* events, int wakeFd);
  bool subscribe();
  void watch();
  void handle(const AtspiEvent& event);
  std::optional<AtspiWindow> describe(const AtspiRef& ref, double timeout);
  std::optional<AtspiWindow> findActiveWindow();
  // The bus's signal handlers.
  struct Signals;

  std::shared_ptr<AtspiBus> bus_;
  sd_bus* events_;
  int wakeFd_;
  std::mutex mutex_;
  // Held while listeners run.
  std::recursive_mutex dispatchMutex_;
  std::optional<AtspiRef> active_;
  // Until when a search that found no active window is not made again.
  std::chrono::steady_clock::time_point noneActiveUntil_{};
  std::map<std::uint64_t, std::shared_ptr<Listener>> listeners_;
  std::uint64_t nextListener_ = 1;
  std::thread watcher_;
};

}  // namespace tavrel
