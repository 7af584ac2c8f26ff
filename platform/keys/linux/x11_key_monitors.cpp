#include "platform/keys/linux/x11_key_monitors.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/x11/x11_errors.h"

namespace tavrel {

namespace {

// Which modifier bit each of the keys we care about sits on, read from the server's mapping.
unsigned int maskOf(Display* display, XModifierKeymap* map, std::initializer_list<KeySym> keysyms,
                    unsigned int fallback) {
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      const KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
      if (code == 0) continue;
      const KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
      if (std::find(keysyms.begin(), keysyms.end(), sym) != keysyms.end()) return 1U << modifier;
    }
  }
  return fallback;
}

}  // namespace

std::shared_ptr<X11KeyMonitors> X11KeyMonitors::open(const char* displayName) {
  Display* display = openX11Display(displayName);
  if (!display) return nullptr;
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    closeX11Display(display);
    return nullptr;
  }
  return std::shared_ptr<X11KeyMonitors>(new X11KeyMonitors(display, wakeFd));
}

X11KeyMonitors::X11KeyMonitors(Display* display, int wakeFd) : display_(display), wakeFd_(wakeFd) {
  XModifierKeymap* map = XGetModifierMapping(display_);
  masks_.alt = maskOf(display_, map, {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R}, Mod1Mask);
  masks_.super = maskOf(display_, map, {XK_Super_L, XK_Super_R}, Mod4Mask);
  const unsigned int num = maskOf(display_, map, {XK_Num_Lock}, 0);
  const unsigned int scroll = maskOf(display_, map, {XK_Scroll_Lock}, 0);
  XFreeModifiermap(map);
  std::vector<unsigned int> locks = {LockMask};
  if (num) locks.push_back(num);
  if (scroll && scroll != num) locks.push_back(scroll);
  for (unsigned int subset = 0; subset < (1U << locks.size()); ++subset) {
    unsigned int combination = 0;
    for (std::size_t i = 0; i < locks.size(); ++i) {
      if (subset & (1U << i)) combination |= locks[i];
    }
    masks_.lockCombinations.push_back(combination);
    masks_.locks |= combination;
  }
  watcher_ = std::thread([this] { watch(); });
}

X11KeyMonitors::~X11KeyMonitors() {
  stopping_ = true;
  wake();
  watcher_.join();
  ::close(wakeFd_);
  closeX11Display(display_);
}

void X11KeyMonitors::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

std::optional<KeyMonitors::Token> X11KeyMonitors::addGlobalMonitor(const KeyChord& chord, Executor& executor,
                                                                  std::function<void(const KeyDown&)> handler) {
  if (chord.character.size() != 1 || (chord.modifiers & ~key_modifier::chordMask) != 0) return std::nullopt;
  std::lock_guard lock(lock_);
  const KeySym sym = XStringToKeysym(chord.character.c_str());
  const int keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
  if (keycode == 0) return std::nullopt;
  unsigned int modifiers = 0;
  if (chord.modifiers & key_modifier::shift) modifiers |= ShiftMask;
  if (chord.modifiers & key_modifier::control) modifiers |= ControlMask;
  if (chord.modifiers & key_modifier::option) modifiers |= masks_.alt;
  if (chord.modifiers & key_modifier::command) modifiers |= masks_.super;
  const bool alreadyGrabbed = std::any_of(grabs_.begin(), grabs_.end(), [&](const auto& entry) {
    return entry.second.keycode == keycode && entry.second.modifiers == modifiers;
  });
  if (!alreadyGrabbed) {
    const Window root = DefaultRootWindow(display_);
    takeX11Error();
    for (const unsigned int locks : masks_.lockCombinations) {
      XGrabKey(display_, keycode, modifiers | locks, root, False, GrabModeAsync, GrabModeAsync);
    }
    XSync(display_, False);
    if (takeX11Error() != 0) {
      // Another program holds the chord (in some lock combination): take back what we got.
      ungrab(keycode, modifiers);
      wake();
      return std::nullopt;
    }
  }
  const Token token = next_++;
  grabs_.emplace(token, Grab{keycode, modifiers, executor.weak(),
                             std::make_shared<std::function<void(const KeyDown&)>>(std::move(handler)),
                             std::make_shared<std::atomic<bool>>(true)});
  // The sync may have read events off the socket; the watcher must look at the queue.
  wake();
  return token;
}

std::optional<KeyMonitors::Token> X11KeyMonitors::addLocalMonitor(std::function<bool(const KeyDown&)> handler) {
  std::lock_guard lock(lock_);
  const Token token = next_++;
  locals_.emplace(token, std::move(handler));
  return token;
}

void X11KeyMonitors::removeMonitor(Token token) {
  std::lock_guard lock(lock_);
  locals_.erase(token);
  auto found = grabs_.find(token);
  if (found == grabs_.end()) return;
  *found->second.live = false;
  const Grab grab = found->second;
  grabs_.erase(found);
  const bool stillWanted = std::any_of(grabs_.begin(), grabs_.end(), [&](const auto& entry) {
    return entry.second.keycode == grab.keycode && entry.second.modifiers == grab.modifiers;
  });
  if (!stillWanted) ungrab(grab.keycode, grab.modifiers);
  wake();
}

void X11KeyMonitors::ungrab(int keycode, unsigned int modifiers) {
  const Window root = DefaultRootWindow(display_);
  for (const unsigned int locks : masks_.lockCombinations) XUngrabKey(display_, keycode, modifiers | locks, root);
  XSync(display_, False);
  takeX11Error();
}

KeyDown X11KeyMonitors::keyDown(int keycode, unsigned int state) {
  KeyDown key;
  if (state & ShiftMask) key.modifiers |= key_modifier::shift;
  if (state & ControlMask) key.modifiers |= key_modifier::control;
  if (state & masks_.alt) key.modifiers |= key_modifier::option;
  if (state & masks_.super) key.modifiers |= key_modifier::command;
  if (state & LockMask) key.modifiers |= key_modifier::capsLock;
  const KeySym sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(keycode), 0, 0);
  if (sym != NoSymbol) {
    if (const char* name = XKeysymToString(sym); name && std::strlen(name) == 1) key.charactersIgnoringModifiers = name;
  }
  return key;
}

void X11KeyMonitors::watch() {
  pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!stopping_) {
    {
      std::lock_guard lock(lock_);
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != KeyPress) continue;
        const unsigned int state = event.xkey.state & 0xFFU & ~masks_.locks;
        const KeyDown key = keyDown(static_cast<int>(event.xkey.keycode), event.xkey.state);
        for (const auto& [token, grab] : grabs_) {
          if (grab.keycode != static_cast<int>(event.xkey.keycode) || grab.modifiers != state) continue;
          grab.executor.post([handler = grab.handler, live = grab.live, key] {
            if (*live) (*handler)(key);
          });
        }
      }
    }
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto read = ::read(wakeFd_, &count, sizeof count);
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) {
      noteX11ConnectionHungUp(display_);
      return;
    }
  }
}

}  // namespace tavrel
