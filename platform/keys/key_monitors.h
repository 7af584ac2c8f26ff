#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/executor.h"

namespace tavrel {

// Modifier flags of a key event, in the device-independent layout the host's key tests use.
// On a PC keyboard Option is Alt and Command is the Super ("Windows") key.
namespace key_modifier {
inline constexpr std::uint32_t capsLock = 1U << 16;
inline constexpr std::uint32_t shift = 1U << 17;
inline constexpr std::uint32_t control = 1U << 18;
inline constexpr std::uint32_t option = 1U << 19;
inline constexpr std::uint32_t command = 1U << 20;
// The four that make a chord; lock keys never count.
inline constexpr std::uint32_t chordMask = shift | control | option | command;
}  // namespace key_modifier

// One key press as a monitor sees it.
struct KeyDown {
  std::uint32_t modifiers = 0;
  // What the key types with no modifier held ("c" for the C key); empty for keys that type
  // nothing.
  std::string charactersIgnoringModifiers;
  bool operator==(const KeyDown&) const = default;
};

// A key with exactly these chord modifiers held (lock keys aside).
struct KeyChord {
  std::uint32_t modifiers = 0;
  // One lower-case letter or digit.
  std::string character;
  bool operator==(const KeyChord&) const = default;

  bool matches(const KeyDown& key) const;
};

// The chord as this desktop's keyboard settings write it, naming the keys the X11 monitor grabs
// for it: Command-Option-Shift-C is "Super+Alt+Shift+C". Modifiers in the order Super, Ctrl, Alt,
// Shift, then the key in upper case.
std::string chordText(const KeyChord& chord);

// Watches the keyboard for the host's own shortcuts.
//
// A global monitor sees its chord pressed while the key focus is anywhere on the desktop. A
// local monitor sees every key-down aimed at this program's own windows and may swallow it.
// Safe from any thread. After removeMonitor() has returned on a monitor's executor, its handler
// never runs again.
class KeyMonitors {
 public:
  using Token = std::uint64_t;
  virtual ~KeyMonitors() = default;

  // `handler` runs on `executor`. None when the desktop refuses (another program holds the
  // chord, or the chord names no key).
  virtual std::optional<Token> addGlobalMonitor(const KeyChord& chord, Executor& executor,
                                                std::function<void(const KeyDown&)> handler) = 0;
  // `handler` runs on the thread that delivers the event and answers true to swallow it.
  virtual std::optional<Token> addLocalMonitor(std::function<bool(const KeyDown&)> handler) = 0;
  // Unknown or already removed tokens are ignored.
  virtual void removeMonitor(Token token) = 0;
};

enum class KeyMonitorsKind : std::uint8_t { simulated, x11 };

// simulated: a SimKeyMonitors. x11: key grabs on the root window of the X display
// `displayName` names ($DISPLAY when empty); null when it cannot be reached.
std::shared_ptr<KeyMonitors> makeKeyMonitors(KeyMonitorsKind kind, const std::string& displayName = {});

}  // namespace tavrel
