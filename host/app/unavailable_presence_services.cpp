#include "host/app/unavailable_presence_services.h"

namespace tavrel {

void TerminalWindowPresenter::openWindow(const std::string& windowID) {
  TavrelLogSink::emit("TavrelMac: window %@ has no place on this host — see the terminal", windowID);
}

void TerminalWindowPresenter::openSettings(SettingsTab tab) {
  TavrelLogSink::emit("TavrelMac: settings tab %d has no place on this host", static_cast<int>(tab));
}

}  // namespace tavrel
