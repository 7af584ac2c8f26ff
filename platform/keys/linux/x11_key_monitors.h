#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/keys/key_monitors.h"

struct _XDisplay;

namespace tavrel {

// Global monitors as passive key grabs on the root window of an X display: the server hands
// the chord to this program whatever window has the focus (so, unlike an observer, it also
// keeps the chord from that window). Each chord is grabbed under every combination of the
// lock modifiers (Caps, Num and Scroll Lock), so a lit lock key does not hide it, and ungrabbed
// when its last monitor goes. A thread reads the connection and posts each press to the
// monitors' executors.
//
// This program has no X windows of its own, so local monitors are kept but never see a key.
class X11KeyMonitors final : public KeyMonitors {
 public:
  // `displayName` null means $DISPLAY. Null when the server cannot be reached.
  static std::shared_ptr<X11KeyMonitors> open(const char* displayName);
  ~X11KeyMonitors() override;

  std::optional<Token> addGlobalMonitor(const KeyChord& chord, Executor& executor,
                                        std::function<void(const KeyDown&)> handler) override;
  std::optional<Token> addLocalMonitor(std::function<bool(const KeyDown&)> handler) override;
  void removeMonitor(Token token) override;

 private:
  struct Masks {
    unsigned int alt = 0;
    unsigned int super = 0;
    std::vector<unsigned int> lockCombinations;
    unsigned int locks = 0;
  };
  struct Grab {
    int keycode = 0;
    unsigned int modifiers = 0;
    WeakExecutor executor;
    std::shared_ptr<std::function<void(const KeyDown&)>> handler;
    std::shared_ptr<std::atomic<bool>> live;
  };

  X11KeyMonitors(_XDisplay* display, int wakeFd);
  void watch();
  void wake();
  void ungrab(int keycode, unsigned int modifiers);
  KeyDown keyDown(int keycode, unsigned int state);

  // Guards the connection's requests and the tables; never held while a handler runs.
  std::mutex lock_;
  _XDisplay* display_;
  int wakeFd_;
  Masks masks_;
  Token next_ = 1;
  std::map<Token, Grab> grabs_;
  std::map<Token, std::function<bool(const KeyDown&)>> locals_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace tavrel
