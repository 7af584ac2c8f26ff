#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/executor.h"
#include "base/task.h"
#include "core/models/mac_window_action.h"
#include "host/ports/host_client_id.h"
#include "host/ports/input_services.h"
#include "platform/accessibility/accessibility.h"
#include "platform/display/display_registry.h"
#include "platform/workspace/workspace.h"

namespace tavrel {

// Carries out a client's window commands on the frontmost application: close, minimize, zoom,
// full screen, the Window-menu arrangements, hide, hide others, quit and the move to another
// display. It refuses when the screen is locked, when the host's own window is in front, or
// when another application than the one the client meant is in front, and tells the client
// why a command was refused or failed. Workspace-level commands run on the main actor;
// everything that talks to the application's accessibility runs, one command at a time, on
// its own queue.
class HostWindowActions final : public HostWindowActionsPort,
                                public std::enable_shared_from_this<HostWindowActions> {
 public:
  struct Environment {
    Executor& mainActor;
    QueueFactory& queues;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<Accessibility> accessibility;
    std::shared_ptr<DisplayRegistry> displays;
  };

  // A display's usable area (without panels and docks), in the global space.
  using VisibleFrames = std::vector<std::pair<DisplayID, DisplayRect>>;

  static constexpr double kMessagingTimeout = 2.0;
  static constexpr double kEffectWait = 1.0;
  static constexpr double kFullScreenWait = 1.5;
  static constexpr double kPollStep = 0.05;
  static constexpr int kMenuSearchLimit = 2000;
  static constexpr int kMenuSearchDepth = 4;
  // How long the display of an application's front window may take to read.
  static constexpr double kFrontWindowTimeout = 0.25;

  static std::shared_ptr<HostWindowActions> make(Environment environment);
  ~HostWindowActions() override;

  // Main actor.
  void perform(const msg::WindowAction& action, HostClientID client) override;

  // The display that shows the largest part of the focused or main window of `pid`, leaving
  // out displays that mirror another; the earlier display wins a tie. Keeps no state; any
  // thread. Each read is bounded by kFrontWindowTimeout.
  static std::optional<DisplayID> displayContainingFrontWindow(ProcessID pid, Accessibility& accessibility,
                                                               const DisplayRegistry& displays);

  // Where a window of frame `window` lands on `target`: its size shrunk to fit, its place
  // relative to its `source` display kept (centred when it is on no known display).
  static DisplayRect placeOnDisplay(const DisplayRect& window, const std::optional<DisplayRect>& source,
                                    const DisplayRect& target);

  // Where an application's own menus hold a command by its title, for toolkits whose menu
  // items carry no identifier: the bar menus to look in and the item titles that mean it.
  struct MenuTitles {
    std::vector<std::string> menus;
    std::vector<std::string> items;
    bool operator==(const MenuTitles&) const = default;
  };
  static MenuTitles menuTitles(MacWindowAction action);

  // The depth-first search of the application's menu bar for the item with `identifier`, or
  // one titled as `titles` says inside a bar menu it names (letter case aside).
  static AXElement findMenuItem(Accessibility& accessibility, const std::string& identifier, const AXElement& app,
                                const MenuTitles& titles = {});

  // Where an arrangement puts a window of frame `window` inside the usable area of its display,
  // when the application has no menu item for it; none for the arrangements that need more
  // than the window (left and right, the previous size).
  static std::optional<DisplayRect> arrangedFrame(MacWindowAction action, const DisplayRect& window,
                                                  const DisplayRect& area);

  // The title clients see for an action ("Close Window", "Left & Right" ...).
  static std::string displayTitle(MacWindowAction action);
  // The action's name in log lines ("toggleFullScreen").
  static std::string caseName(MacWindowAction action);

 private:
  struct Command {
    MacWindowAction action;
    ProcessID pid;
    std::string appName;
    std::uint32_t display;
    VisibleFrames screens;
    std::string bundleID;
    HostClientID client;
  };

  explicit HostWindowActions(Environment environment);
  VisibleFrames visibleFramesByDisplay() const;
  void refuse(MacWindowAction action, const std::string& frontBundleID, const std::string& expected,
              HostClientID client, const std::string& text);
  // Queue side: takes the next command when none runs.
  void enqueue(Command command);
  static Task<void> drain(std::weak_ptr<HostWindowActions> weak);
  static Task<std::optional<std::string>> performWindowAction(std::shared_ptr<Accessibility> ax, Command command,
                                                              const Clock* clock);
  static Task<std::optional<std::string>> arrangeFrontWindow(std::shared_ptr<Accessibility> ax, Command command,
                                                             const Clock* clock);
  static Task<std::optional<std::string>> moveFrontWindow(std::shared_ptr<Accessibility> ax, Command command,
                                                          const Clock* clock);

  Environment env_;
  // Queue state.
  std::deque<Command> pending_;
  bool draining_ = false;
  // Last: what its tasks use outlives it.
  std::unique_ptr<SerialExecutor> queue_;
};

}  // namespace tavrel
