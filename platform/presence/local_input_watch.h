#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/executor.h"

namespace tavrel {

// What a person at this computer (or the host's own injection) did, as a listen-only watch
// sees it. Nothing is held back or changed by watching. `used`: some input of a kind the
// desktop does not say (a compositor that tells only that its idle time restarted).
enum class LocalInputKind : std::uint8_t { keyDown, buttonDown, pointerMoved, scrolled, used };

struct LocalInputEvent {
  LocalInputKind kind = LocalInputKind::keyDown;
  // For pointerMoved: how far the pointer went, |dx| + |dy| in points.
  double travel = 0;
  // Posted through the devices this host injects through: not a person here.
  bool injected = false;
  bool operator==(const LocalInputEvent&) const = default;
};

// Watches every keyboard and pointer of this computer without taking anything from them.
// After stop() has returned on the handler's executor, the handler never runs again.
class LocalInputWatch {
 public:
  using Handler = std::function<void(const std::vector<LocalInputEvent>&)>;
  virtual ~LocalInputWatch() = default;

  // Starts watching (a running watch is stopped first); events come in order, in batches, on
  // `executor`. An error text when the system offers no such watch.
  virtual std::expected<void, std::string> start(Executor& executor, Handler handler) = 0;
  virtual void stop() = 0;
  // False once a started watch lost its source (the display server went away).
  virtual bool isAlive() const = 0;
};

enum class LocalInputWatchKind : std::uint8_t { simulated, x11 };

// simulated: a SimLocalInputWatch. x11: XInput 2 raw events of the X display `displayName`
// names ($DISPLAY when empty); null when it cannot be reached or has no XInput 2.
std::shared_ptr<LocalInputWatch> makeLocalInputWatch(LocalInputWatchKind kind, const std::string& displayName = {});

}  // namespace tavrel
