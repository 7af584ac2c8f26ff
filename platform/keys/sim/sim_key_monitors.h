#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/keys/key_monitors.h"

namespace tavrel {

// Key monitors for tests and hosts without a desktop. A test presses keys with press(): aimed
// at another program, the global monitors of a matching chord see it (they only observe);
// aimed at this program, the local monitors see it in the order they were added until one
// swallows it.
class SimKeyMonitors final : public KeyMonitors {
 public:
  enum class Target { otherProgram, thisProgram };

  std::optional<Token> addGlobalMonitor(const KeyChord& chord, Executor& executor,
                                        std::function<void(const KeyDown&)> handler) override;
  std::optional<Token> addLocalMonitor(std::function<bool(const KeyDown&)> handler) override;
  void removeMonitor(Token token) override;

  // Answers whether the key reached the program it was aimed at (false: swallowed).
  bool press(const KeyDown& key, Target target);
  // The monitors in place now.
  int globalCount() const;
  int localCount() const;
  // A chord the desktop will refuse to watch, as when another program holds it.
  void refuseChord(const KeyChord& chord);

 private:
  struct Global {
    KeyChord chord;
    WeakExecutor executor;
    std::shared_ptr<std::function<void(const KeyDown&)>> handler;
    std::shared_ptr<std::atomic<bool>> live;
  };
  mutable std::mutex lock_;
  Token next_ = 1;
  std::map<Token, Global> globals_;
  std::map<Token, std::shared_ptr<std::function<bool(const KeyDown&)>>> locals_;
  std::optional<KeyChord> refused_;
};

}  // namespace tavrel
