#pragma once

// Reads an application's menus, and menus open on the screen, into the shared menu model
// through the accessibility interface, and chooses a command again by the path the model
// recorded. Stateless; every call blocks on the application, so it belongs on a worker queue.
// Every reading is bounded by an item allowance and a deadline, and every element gets a
// short messaging timeout before it is read, so a huge or hung application cannot hold the
// caller for long.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "core/models/host_menu_bar.h"
#include "platform/accessibility/accessibility.h"

namespace tavrel {

class HostMenuBarReader {
 public:
  HostMenuBarReader() = delete;

  static constexpr int itemAllowance = 4000;
  static constexpr double menuBarDeadline = 2.5;
  static constexpr double openMenuDeadline = 1.0;
  static constexpr double elementTimeout = 0.5;
  static constexpr std::size_t titleLength = 200;
  static constexpr int deepestMenu = 8;

  struct PressOutcome {
    enum class Kind : std::uint8_t { failed, pressed, disabled, changed, refused, noMenuBar };
    Kind kind = Kind::pressed;
    AXError error = AXError::success;  // for failed
    static PressOutcome of(Kind kind) { return {kind, AXError::success}; }
    static PressOutcome failedWith(AXError error) { return {Kind::failed, error}; }
    // "pressed", "disabled", ..., "failed(-25204)".
    std::string description() const;
    bool operator==(const PressOutcome&) const = default;
  };

  struct MenuBarReading {
    HostMenuBar menuBar;
    std::int64_t itemCount = 0;
    double milliseconds = 0;
    bool truncated = false;
  };

  struct MenuReading {
    std::vector<HostMenuItem> items;
    std::int64_t itemCount = 0;
    bool truncated = false;
    double milliseconds = 0;
  };

  static MenuBarReading readMenus(Accessibility& ax, const Clock& clock, ProcessID pid, const std::string& bundleID,
                                  const std::string& appName);
  static MenuReading readMenu(Accessibility& ax, const Clock& clock, const AXElement& menu);
  // Whether an open menu is a pop-up one (not a menu of the bar, not a submenu).
  static bool isContextMenu(Accessibility& ax, const AXElement& menu);
  static std::pair<std::string, HostMenuModifiers> keyEquivalent(const std::optional<std::string>& character,
                                                                 std::optional<int> virtualKey,
                                                                 std::optional<int> glyph, int modifiers);
  static PressOutcome pressMenuBarItem(Accessibility& ax, ProcessID pid, const std::vector<std::uint16_t>& path,
                                       const std::vector<std::string>& titles);
  static PressOutcome press(Accessibility& ax, const std::vector<std::uint16_t>& path,
                            const std::vector<std::string>& titles, const AXElement& menu);
  // The title as the model records it: cut to its first 200 characters.
  static std::string cutTitle(const std::string& title);
};

}  // namespace tavrel
