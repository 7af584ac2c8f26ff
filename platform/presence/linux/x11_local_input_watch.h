#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "platform/presence/local_input_watch.h"

typedef struct _XDisplay Display;

namespace tavrel {

// XInput 2 raw events on the root window of an X display: every key press, button press and
// pointer motion of every device, whatever window they go to, and without taking them from
// it. An event counts as injected when it comes from the XTEST devices that this program's
// XTEST requests go through. Pointer travel is measured on the master pointer's position,
// which holds for mice, touchpads, tablets and XTEST alike. One reader thread per start.
class X11LocalInputWatch final : public LocalInputWatch {
 public:
  // Null when the display cannot be reached or lacks XInput 2.2.
  static std::shared_ptr<X11LocalInputWatch> open(std::string displayName);
  ~X11LocalInputWatch() override;

  std::expected<void, std::string> start(Executor& executor, Handler handler) override;
  void stop() override;
  bool isAlive() const override;

 private:
  struct Reader;

  explicit X11LocalInputWatch(std::string displayName);

  std::string displayName_;
  mutable std::mutex mutex_;
  std::unique_ptr<Reader> reader_;
};

}  // namespace tavrel
