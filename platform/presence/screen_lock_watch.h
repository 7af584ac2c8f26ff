#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/executor.h"

namespace tavrel {

// Follows whether this computer's screen is locked. After stop() has returned on the
// handler's executor, the handler never runs again.
class ScreenLockWatch {
 public:
  using Handler = std::function<void(bool locked)>;
  virtual ~ScreenLockWatch() = default;

  // Starts following (a running watch is stopped first) and answers whether the screen is
  // locked now; every state reported afterwards goes to `handler` on `executor`, repeats
  // included.
  virtual bool start(Executor& executor, Handler handler) = 0;
  virtual void stop() = 0;
};

enum class ScreenLockWatchKind : std::uint8_t { simulated, bus };

struct ScreenLockWatchOptions {
  // The system and session buses when empty; a test's own by their addresses.
  std::string systemBusAddress;
  std::string sessionBusAddress;
  // logind's session; when empty $XDG_SESSION_ID, else this process's session, else the
  // user's graphical session.
  std::string sessionID;
};

// simulated: a SimScreenLockWatch. bus: logind's LockedHint of this session on the system bus
// and the desktop's screen saver on the session bus; null when neither bus answers.
std::shared_ptr<ScreenLockWatch> makeScreenLockWatch(ScreenLockWatchKind kind,
                                                     const ScreenLockWatchOptions& options = {});

}  // namespace tavrel
