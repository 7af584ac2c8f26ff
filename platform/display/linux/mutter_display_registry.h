#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/display/display_registry.h"
#include "platform/display/linux/mutter_display_state.h"

struct sd_bus;

namespace tavrel {

// The displays of a GNOME Wayland session as the compositor's org.gnome.Mutter.DisplayConfig
// describes them, read-only (MutterDisplayState::table says how monitors become displays). A
// display's name is its monitor's connector ("eDP-1", "Meta-0"), which the compositor's screen
// cast asks for. Its identifier is handed out the first time the monitor (connector, vendor,
// product and serial) is listed and kept while it stays listed; a monitor that comes back gets
// a new one. All displays are inactive while the compositor has them powered down.
//
// The table is read at open and again, on a thread of its own, whenever the owner of
// DisplayConfig announces MonitorsChanged or a new PowerSaveMode, or the name changes owner;
// queries answer the last table read, and the change notice follows each table that differs.
class MutterDisplayRegistry : public DisplayRegistry {
 public:
  // The session bus, or the bus at `busAddress`. Null when DisplayConfig does not answer.
  static std::unique_ptr<MutterDisplayRegistry> open(const std::string& busAddress = {});
  ~MutterDisplayRegistry() override;

  std::vector<DisplayRecord> displays() const override;

 private:
  MutterDisplayRegistry(sd_bus* bus, int wakeFd);
  // On the watcher's thread (or before it runs): reads the state again; false when the
  // compositor did not answer in the expected form (the table is kept).
  bool reread();
  void publish(std::vector<DisplayRecord> table);
  void watch();
  DisplayID idOf(const MutterMonitor& monitor);
  // The bus's signal handlers.
  struct Signals;

  sd_bus* bus_;
  int wakeFd_;
  mutable std::mutex mutex_;
  std::vector<DisplayRecord> table_;
  // The watcher's alone once it runs.
  std::map<std::string, DisplayID> ids_;
  DisplayID nextId_ = 1;
  std::thread watcher_;
};

}  // namespace tavrel
