#include "platform/keys/sim/sim_key_monitors.h"

#include <vector>

namespace tavrel {

std::optional<KeyMonitors::Token> SimKeyMonitors::addGlobalMonitor(const KeyChord& chord, Executor& executor,
                                                                  std::function<void(const KeyDown&)> handler) {
  std::lock_guard lock(lock_);
  if (refused_ == chord) return std::nullopt;
  const Token token = next_++;
  globals_.emplace(token, Global{chord, executor.weak(),
                                 std::make_shared<std::function<void(const KeyDown&)>>(std::move(handler)),
                                 std::make_shared<std::atomic<bool>>(true)});
  return token;
}

std::optional<KeyMonitors::Token> SimKeyMonitors::addLocalMonitor(std::function<bool(const KeyDown&)> handler) {
  std::lock_guard lock(lock_);
  const Token token = next_++;
  locals_.emplace(token, std::make_shared<std::function<bool(const KeyDown&)>>(std::move(handler)));
  return token;
}

void SimKeyMonitors::removeMonitor(Token token) {
  std::lock_guard lock(lock_);
  if (auto found = globals_.find(token); found != globals_.end()) {
    *found->second.live = false;
    globals_.erase(found);
  }
  locals_.erase(token);
}

bool SimKeyMonitors::press(const KeyDown& key, Target target) {
  if (target == Target::otherProgram) {
    std::lock_guard lock(lock_);
    for (const auto& [token, global] : globals_) {
      if (!global.chord.matches(key)) continue;
      global.executor.post([handler = global.handler, live = global.live, key] {
        if (*live) (*handler)(key);
      });
    }
    return true;
  }
  std::vector<std::shared_ptr<std::function<bool(const KeyDown&)>>> locals;
  {
    std::lock_guard lock(lock_);
    for (const auto& [token, handler] : locals_) locals.push_back(handler);
  }
  for (const auto& handler : locals) {
    if ((*handler)(key)) return false;
  }
  return true;
}

int SimKeyMonitors::globalCount() const {
  std::lock_guard lock(lock_);
  return static_cast<int>(globals_.size());
}

int SimKeyMonitors::localCount() const {
  std::lock_guard lock(lock_);
  return static_cast<int>(locals_.size());
}

void SimKeyMonitors::refuseChord(const KeyChord& chord) {
  std::lock_guard lock(lock_);
  refused_ = chord;
}

}  // namespace tavrel
