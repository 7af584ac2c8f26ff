#include "platform/x11/x11_errors.h"

#include <atomic>
#include <mutex>
#include <set>
#include <utility>

namespace tavrel {

namespace {

thread_local int lastError = 0;

int trapError(Display*, XErrorEvent* event) {
  lastError = event->error_code;
  return 0;
}

// The connections opened here, the ones of them lost, and who hears of the first loss.
struct Connections {
  std::mutex lock;
  std::set<Display*> ours;
  std::set<Display*> lost;
  std::function<void()> watcher;
  bool told = false;
  XIOErrorHandler previous = nullptr;
};

Connections& connections() {
  static auto* const instance = new Connections;  // outlives every thread that may report
  return *instance;
}

void markLost(Display* display) {
  std::function<void()> tell;
  {
    Connections& all = connections();
    std::lock_guard lock(all.lock);
    if (!all.ours.contains(display)) return;
    all.lost.insert(display);
    if (!all.told && all.watcher) {
      all.told = true;
      tell = all.watcher;
    }
  }
  if (tell) tell();
}

// The connection this thread is closing: it has left the set already, and its close may be
// where Xlib first notices the loss (XCloseDisplay syncs).
thread_local Display* closing = nullptr;

// Xlib's process-wide word of a broken connection, before the exit handler of the display.
// Another's connection keeps the handling it had (the toolkit's message, then the default's
// end of the process).
int noteIOError(Display* display) {
  if (display == closing) return 0;
  XIOErrorHandler previous = nullptr;
  {
    Connections& all = connections();
    std::lock_guard lock(all.lock);
    if (!all.ours.contains(display)) previous = all.previous;
  }
  if (previous) return previous(display);
  return 0;
}

// In place of exit(): the connection is marked and the caller's Xlib function returns a
// failure. Xlib enters this holding the display's user lock (for the threads that would run
// at exit), which nothing would release: another thread's XCloseDisplay would wait for it
// for ever.
void keepRunning(Display* display, void*) {
  XUnlockDisplay(display);
  markLost(display);
}

}  // namespace

void installX11ErrorTrap() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(trapError);
  });
}

int takeX11Error() {
  const int code = lastError;
  lastError = 0;
  return code;
}

Display* openX11Display(const char* name) {
  installX11ErrorTrap();
  Display* display = XOpenDisplay(name);
  if (!display) return nullptr;
  adoptX11Display(display);
  return display;
}

void adoptX11Display(Display* display) {
  if (!display) return;
  XSetIOErrorExitHandler(display, &keepRunning, nullptr);
  Connections& all = connections();
  std::lock_guard lock(all.lock);
  // A toolkit started since may have put its own handler in place: it keeps its connections.
  if (const XIOErrorHandler before = XSetIOErrorHandler(&noteIOError); before != &noteIOError) {
    all.previous = before;
  }
  all.ours.insert(display);
}

void closeX11Display(Display* display) {
  if (!display) return;
  {
    Connections& all = connections();
    std::lock_guard lock(all.lock);
    all.ours.erase(display);
    all.lost.erase(display);
  }
  closing = display;
  XCloseDisplay(display);
  closing = nullptr;
}

bool x11ConnectionLost(Display* display) {
  Connections& all = connections();
  std::lock_guard lock(all.lock);
  return all.lost.contains(display);
}

void noteX11ConnectionHungUp(Display* display) { markLost(display); }

void watchX11ConnectionLoss(std::function<void()> lost) {
  Connections& all = connections();
  std::lock_guard lock(all.lock);
  all.watcher = std::move(lost);
}

}  // namespace tavrel
