#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/display/display_registry.h"
#include "platform/systemevents/system_events.h"

struct _XDisplay;
struct sd_bus;
struct sd_bus_message;

namespace tavrel {

// The announcements of a Linux desktop:
// - screen parameters: the display registry's change notice (RandR screen-change events on X),
//   so a handler that reads the screens finds the new table already in place;
// - screens asleep and awake: the X screen saver turning on and off (the server blanks the
//   displays, and powers them down after that);
// - sleep and wake: logind's PrepareForSleep signal on the system bus (true before suspend,
//   false after resume), taken only from the bus name's owner.
// One thread reads the X connection and the bus. Either source may be missing (no X display,
// no system bus); its announcements then never come.
class LinuxSystemEvents final : public SystemEvents {
 public:
  struct Options {
    std::shared_ptr<DisplayRegistry> displays;
    // $DISPLAY when empty.
    std::string xDisplayName;
    bool watchScreenSaver = true;
    // The system bus when empty; a test's own bus by its address.
    std::string busAddress;
    bool watchLogind = true;
  };

  static std::shared_ptr<LinuxSystemEvents> make(Options options);
  ~LinuxSystemEvents() override;

  SystemEventSubscription subscribe(SystemEvent event, Executor& executor, std::function<void()> handler) override;

  // What the sources answered when made.
  bool watchesScreenSleep() const { return watchesScreenSleep_; }
  bool watchesMachineSleep() const { return watchesMachineSleep_; }

  // The bus's match for logind's PrepareForSleep, on the watcher thread.
  void prepareForSleep(sd_bus_message* message);

 private:
  LinuxSystemEvents(std::shared_ptr<DisplayRegistry> displays, _XDisplay* saver, int saverEventBase, sd_bus* bus,
                    int wakeFd);
  void watch();
  void readSaverEvents();

  std::shared_ptr<DisplayRegistry> displays_;
  _XDisplay* saver_;
  int saverEventBase_;
  sd_bus* bus_;
  int wakeFd_;
  bool watchesScreenSleep_ = false;
  bool watchesMachineSleep_ = false;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace tavrel
