#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "platform/input/event_poster.h"

namespace tavrel {

// The simulated session's input: records every posted event with the time it was posted on
// the given clock (virtual time in tests), in order, and keeps a cursor that moves with
// mouse events and warps as the real one does.
class SimEventPoster final : public EventPoster {
 public:
  struct Posted {
    double at = 0;  // clock().monotonicNow() when posted
    InputEvent event;
    std::uint64_t tag = 0;
    bool operator==(const Posted&) const = default;
  };

  explicit SimEventPoster(const Clock& clock);

  std::expected<InjectedEventTag, InputPostError> source() override;
  std::expected<void, InputPostError> post(const InputEvent& event) override;
  std::optional<InputPoint> cursorLocation() override;
  bool sync() override { return true; }

  // Test controls.
  void setSourceAvailable(bool available);
  void setCursorLocation(std::optional<InputPoint> location);

  std::vector<Posted> posted() const;
  // Takes what was posted so far and starts a new record.
  std::vector<Posted> take();
  int sourceAttempts() const;

 private:
  const Clock& clock_;
  mutable std::mutex mutex_;
  bool sourceAvailable_ = true;
  bool sourceMade_ = false;
  int sourceAttempts_ = 0;
  std::optional<InputPoint> cursor_;
  std::vector<Posted> posted_;
};

}  // namespace tavrel
