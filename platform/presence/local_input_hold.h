#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace tavrel {

// Holds back this computer's own keyboards and pointers while a client drives it unseen:
// every device but the ones this program injects through is taken out of play, so its
// presses and moves reach no window. A key press with Shift, Alt and Super held and Control
// not (the curtain's escape chord is one) still goes through. Engaging and releasing happen
// on one thread at a time.
class LocalInputHold {
 public:
  virtual ~LocalInputHold() = default;

  // Nothing is held after an error (its text says why). Engaging an engaged hold does nothing.
  virtual std::expected<void, std::string> engage() = 0;
  // Gives every held device back as it was. Nothing when not engaged.
  virtual void release() = 0;
  virtual bool isEngaged() const = 0;
  // Gives back what a run that ended while holding (a crash, a kill) left out of play, and
  // says how many devices that was; 0 when nothing was left or its holder still runs.
  virtual int giveBackLeftBehind() = 0;
};

// Whether a held keyboard's key press goes through: Shift, Alt and Super held, Control not
// (`modifiers` in key_modifier's bits; lock keys do not count).
bool localInputHoldPassesKey(std::uint32_t modifiers);

enum class LocalInputHoldKind : std::uint8_t { simulated, x11 };

// simulated: a SimLocalInputHold. x11: XInput 2 on the X display `displayName` names
// ($DISPLAY when empty), with `guardFile` recording what is held while it is; null when the
// display cannot be reached or lacks XInput 2.2.
std::shared_ptr<LocalInputHold> makeLocalInputHold(LocalInputHoldKind kind, const std::string& displayName = {},
                                                   const std::filesystem::path& guardFile = {});

}  // namespace tavrel
