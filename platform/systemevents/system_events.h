#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/executor.h"

namespace tavrel {

class DisplayRegistry;

// What the system announces that the host reacts to.
enum class SystemEvent : std::uint8_t {
  screenParametersChanged,  // displays added, removed, resized or rearranged
  willSleep,                // the machine is about to suspend
  didWake,                  // the machine resumed
  screensDidSleep,          // the displays went dark (blanked)
  screensDidWake,           // the displays lit up again
};

std::string_view describe(SystemEvent event);

// Ends a subscription when destroyed (or when reset()).
class SystemEventSubscription {
 public:
  SystemEventSubscription() = default;
  explicit SystemEventSubscription(std::function<void()> end) : end_(std::move(end)) {}
  SystemEventSubscription(SystemEventSubscription&& other) noexcept : end_(std::exchange(other.end_, nullptr)) {}
  SystemEventSubscription& operator=(SystemEventSubscription&& other) noexcept;
  ~SystemEventSubscription() { reset(); }
  void reset();

 private:
  std::function<void()> end_;
};

// The system's announcements. Each handler runs on the executor its subscriber names, once per
// announcement, never after its subscription ended. Safe from any thread.
class SystemEvents {
 public:
  virtual ~SystemEvents();
  virtual SystemEventSubscription subscribe(SystemEvent event, Executor& executor, std::function<void()> handler);

 protected:
  // Backends call this for each announcement; safe from any thread.
  void notify(SystemEvent event);

 private:
  struct Subscriber {
    std::uint64_t token = 0;
    SystemEvent event = SystemEvent::screenParametersChanged;
    WeakExecutor executor;
    std::shared_ptr<std::function<void()>> handler;
    std::shared_ptr<std::atomic<bool>> live;
  };
  struct Subscribers {
    std::mutex mutex;
    std::uint64_t next = 1;
    std::vector<Subscriber> list;
  };
  std::shared_ptr<Subscribers> subscribers_ = std::make_shared<Subscribers>();
};

enum class SystemEventsKind : std::uint8_t { simulated, real };

// simulated: a SimSystemEvents (relaying `displays`' changes when given). real: display
// changes from `displays` (required), the displays' sleep from the X display `xDisplayName` names ($DISPLAY when empty)
// when it answers, the machine's sleep from logind on the system bus when it answers.
std::shared_ptr<SystemEvents> makeSystemEvents(SystemEventsKind kind, std::shared_ptr<DisplayRegistry> displays = nullptr,
                                               const std::string& xDisplayName = {});

}  // namespace tavrel
