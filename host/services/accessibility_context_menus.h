#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/timer.h"
#include "host/ports/client_services.h"
#include "host/services/host_menu_bar_reader.h"
#include "platform/accessibility/accessibility.h"
#include "platform/workspace/workspace.h"

namespace tavrel {

// Mirrors to a client the pop-up menu that opens on the desktop after that client's right
// click: the menu is read through the accessibility interface and sent as `hostContextMenu`;
// the client presses one of its items or dismisses it by the menu's token, and hears
// `contextMenuClosed` when the menu closes (with a reason when its press did not go through).
//
// While some client has mirroring on, the main actor looks every 0.1 s whether a right click
// of such a client is fresh (within 1.5 s) or a mirrored menu is open; the looking itself (the
// frontmost application's open menus) runs on its own queue, one look at a time, so a hung
// application never holds the main actor. One menu is mirrored at a time.
class AccessibilityContextMenus final : public HostContextMenuService,
                                        public std::enable_shared_from_this<AccessibilityContextMenus> {
 public:
  struct Environment {
    Executor& mainActor;
    QueueFactory& queues;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<Accessibility> accessibility;
    HostContextMenuArm& arm;
  };

  static constexpr double lookInterval = 0.1;
  // A menu that opens this long after a client's right click is still that click's.
  static constexpr double armWindow = 1.5;

  static std::shared_ptr<AccessibilityContextMenus> make(Environment environment);
  ~AccessibilityContextMenus() override;

  void stopAll() override;
  void setEnabled(bool enabled, HostClientID client) override;
  void press(std::uint32_t token, const std::vector<std::uint16_t>& path, const std::vector<std::string>& titles,
             HostClientID client) override;
  void dismiss(std::uint32_t token, HostClientID client) override;
  void peerDropped(HostClientID client) override;

  // The frontmost application's open pop-up menu, if any. Blocks: on a worker queue only.
  static AXElement openContextMenu(Accessibility& ax, ProcessID pid);

 private:
  struct OpenMenu {
    std::uint32_t token = 0;
    HostClientID client;
    AXElement menu;
    ProcessID pid = 0;
    std::string appName;
  };
  struct Worker {
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<Accessibility> accessibility;
    const Clock* clock;
  };
  struct Sighting {
    AXElement menu;
    ProcessID pid = 0;
    std::string bundleID;
    std::string appName;
    HostMenuBarReader::MenuReading reading;
  };
  explicit AccessibilityContextMenus(Environment environment);
  void updateWatching();
  void look();
  void lookForNewMenu(HostClientID client);
  void checkStillOpen();
  void show(HostClientID client, Sighting sighting);
  void close(const std::string& reason, bool tellClient);
  void deliver(const TavrelMessage& message, HostClientID client);

  Executor& mainActor_;
  HostContextMenuArm& arm_;
  std::shared_ptr<Worker> worker_;
  std::unique_ptr<SerialExecutor> queue_;
  RepeatingTimer lookTimer_;
  std::set<HostClientID> enabled_;
  std::optional<OpenMenu> open_;
  bool looking_ = false;
  std::uint32_t lastToken_ = 0;
};

}  // namespace tavrel
