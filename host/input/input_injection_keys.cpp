// The keys lane: one bounded first-in, first-out line of keyboard jobs, carried out one at a
// time on the injection queue, with the host's own key repeat.
#include <algorithm>

#include "base/check.h"
#include "core/logging/peer_line_budget.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/input/input_injection_service.h"

namespace tavrel {
namespace {

constexpr double kTapGap = 0.010;
constexpr double kChordGap = 0.008;

const std::map<std::uint16_t, std::uint64_t>& specialKeyFlags() {
  static const std::map<std::uint16_t, std::uint64_t> flags = [] {
    std::map<std::uint16_t, std::uint64_t> m;
    for (std::uint16_t k : {123, 124, 125, 126}) m[k] = 0xA00000;
    for (std::uint16_t k : {115, 116, 117, 119, 121}) m[k] = 0x800000;
    for (std::uint16_t k : {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113, 106, 64, 79, 80, 90}) {
      m[k] = 0x800000;
    }
    for (std::uint16_t k : {65, 67, 69, 71, 75, 76, 78, 81, 82, 83, 84, 85, 86, 87, 88, 89, 91, 92}) m[k] = 0x200000;
    m[114] = 0xC00000;
    return m;
  }();
  return flags;
}


KeyEvent keyEvent(std::uint16_t keyCode, bool down, std::uint64_t flags, bool autorepeat = false) {
  KeyEvent event;
  event.keyCode = keyCode;
  event.down = down;
  event.flags = flags;
  event.autorepeat = autorepeat;
  return event;
}

std::string ownerTag(const std::optional<HostClientID>& owner) { return owner ? owner->shortID() : "host"; }

}  // namespace

std::uint64_t InputInjectionService::specialFlags(std::uint16_t keyCode) {
  auto it = specialKeyFlags().find(keyCode);
  return it == specialKeyFlags().end() ? 0 : it->second;
}

std::string InputInjectionService::kindWord(const KeyboardJob& job) {
  switch (job.index()) {
    case 0:
      switch (std::get<KeyJob>(job).key) {
        case TavrelKey::space: return "space";
        case TavrelKey::returnKey: return "return";
        case TavrelKey::deleteKey: return "delete";
        default: return "space-switch";
      }
    case 1: return "hid";
    case 2: return "paste";
    case 3: return "typed";
    case 4: return "copy";
    default: return "app-windows";
  }
}

// --- enqueuers (any thread) ---

void InputInjectionService::pressKey(TavrelKey key, const HostClientID& client) {
  noteRemoteInput();
  enqueue(KeyJob{key}, client);
}

void InputInjectionService::pressHIDKey(std::uint16_t keyCode, bool down, std::uint64_t flags,
                                        const HostClientID& client) {
  noteRemoteInput();
  enqueue(HidKeyJob{client, down, keyCode, flags}, client);
}

void InputInjectionService::copySelection(const HostClientID& client, std::function<void(bool)> completion) {
  noteRemoteInput();
  enqueue(CopySelectionJob{std::move(completion)}, client);
}

void InputInjectionService::showAppWindows(const HostClientID& client) {
  noteRemoteInput();
  enqueue(AppWindowsJob{}, client);
}

void InputInjectionService::enqueue(KeyboardJob job, std::optional<HostClientID> owner) {
  const double enqueuedAt = now();
  dispatch([job = std::move(job), owner, enqueuedAt](InputInjectionService& self) mutable {
    self.admit(std::move(job), owner, enqueuedAt);
  });
}

// --- the lane (injection queue) ---

void InputInjectionService::admit(KeyboardJob job, std::optional<HostClientID> owner, double enqueuedAt) {
  requireOn(injectQueue_);
  const std::size_t n = keysLane_.size();
  if (auto* hid = std::get_if<HidKeyJob>(&job)) {
    const DroppedDown mark{hid->client, hid->keyCode};
    if (hid->down) {
      if (n < keysLaneBound) droppedDowns_.erase(mark);
    } else if (droppedDowns_.erase(mark) > 0) {
      return;  // its key-down never reached the session
    } else {
      // An admitted key-up stops the host's repeat at once, not when its turn comes.
      // A key-up is kept beyond the bound (256 more places, and past those still for a key
      // that is held and has no key-up waiting), so that no key is left held and repeating.
      const bool held = n >= keysLaneKeyUpBound && isKeyDownAccountedFor(hid->client, hid->keyCode) &&
                        !isKeyUpQueued(hid->client, hid->keyCode);
      if (n < keysLaneKeyUpBound || held) {
        cancelKeyRepeat(hid->client, hid->keyCode);
        keysLane_.push_back({owner, std::move(job), enqueuedAt});
        pumpKeysLane();
        return;
      }
    }
  }
  if (n >= keysLaneBound) {
    if (auto* hid = std::get_if<HidKeyJob>(&job); hid && hid->down && !isKeyDownAccountedFor(hid->client, hid->keyCode)) {
      droppedDowns_.insert({hid->client, hid->keyCode});
    }
    ++droppedWhileFull_;
    // A flood keeps the lane full: its drops write a few lines a second, over every client.
    static PeerLineBudget fullLaneLines("full key lane");
    if ((droppedWhileFull_ == 1 || droppedWhileFull_ % 100 == 0) && fullLaneLines.admit()) {
      TavrelLogSink::emit("TavrelMac:keys lane FULL — dropped %@ client=%@ queued=%d dropped=%d", kindWord(job),
                          ownerTag(owner), static_cast<int>(n), droppedWhileFull_);
    }
    if (auto* typed = std::get_if<TypedJob>(&job)) typed->slot->isCancelled = true;
    if (auto* copy = std::get_if<CopySelectionJob>(&job); copy && copy->completion) copy->completion(false);
    return;
  }
  keysLane_.push_back({owner, std::move(job), enqueuedAt});
  pumpKeysLane();
}

bool InputInjectionService::isKeyDownAccountedFor(const HostClientID& client, std::uint16_t keyCode) const {
  auto matches = [&](const QueuedKeyboardJob& queued) {
    auto* hid = std::get_if<HidKeyJob>(&queued.job);
    return hid && hid->down && hid->client == client && hid->keyCode == keyCode;
  };
  if (currentKeyboardJob_ && matches(*currentKeyboardJob_)) return true;
  for (const auto& queued : keysLane_) {
    if (matches(queued)) return true;
  }
  std::lock_guard lock(gestureLock_);
  auto it = gestureBags_.find(client);
  return it != gestureBags_.end() && it->second.hidKeysDown.contains(keyCode);
}

bool InputInjectionService::isKeyUpQueued(const HostClientID& client, std::uint16_t keyCode) const {
  return std::any_of(keysLane_.begin(), keysLane_.end(), [&](const QueuedKeyboardJob& queued) {
    auto* hid = std::get_if<HidKeyJob>(&queued.job);
    return hid && !hid->down && hid->client == client && hid->keyCode == keyCode;
  });
}

void InputInjectionService::pumpKeysLane() {
  requireOn(injectQueue_);
  if (currentKeyboardJob_ || pumpScheduled_ || keysLane_.empty()) return;
  const double t = now();
  if (t >= nextJobNotBefore_) {
    QueuedKeyboardJob job = std::move(keysLane_.front());
    keysLane_.pop_front();
    currentKeyboardJob_ = job;
    runKeyboardJob(std::move(job));
    return;
  }
  pumpScheduled_ = true;
  injectQueue_.postAfter(nextJobNotBefore_ - t, [weak = weakSelf()] {
    if (auto self = weak.lock()) {
      self->pumpScheduled_ = false;
      self->pumpKeysLane();
    }
  });
}

void InputInjectionService::finishKeyboardJob() {
  requireOn(injectQueue_);
  if (currentKeyboardJob_) lastJobKind_ = kindWord(currentKeyboardJob_->job);
  currentKeyboardJob_.reset();
  if (keysLane_.empty() && droppedWhileFull_ > 0) {
    TavrelLogSink::emit("TavrelMac:keys lane drained — %d dropped while full", droppedWhileFull_);
    droppedWhileFull_ = 0;
  }
  // Pointer work handed over meanwhile goes first.
  dispatch([](InputInjectionService& self) { self.pumpKeysLane(); });
}

void InputInjectionService::pushKeySteps(InjectionSteps steps, bool finishesJob) {
  if (finishesJob) steps.push_back({0, [this] { finishKeyboardJob(); }});
  pipe_.push({InjectionPipe::Kind::kept, 0, [steps = std::move(steps)]() mutable { return std::move(steps); }});
}

InjectionSteps InputInjectionService::tapSteps(std::uint16_t keyCode) {
  InjectionSteps steps;
  if (!poster_->source()) {
    logSourceUnavailableOnce(InputPostError::sourceUnavailable);
    return steps;
  }
  steps.push_back({0, [this, keyCode] { postEvent(keyEvent(keyCode, true, 0)); }});
  steps.push_back({kTapGap, [this, keyCode] { postEvent(keyEvent(keyCode, false, 0)); }});
  return steps;
}

std::optional<InjectionSteps> InputInjectionService::chordSteps(std::uint16_t modifier,
                                                                std::uint64_t modifierDownFlags, std::uint16_t key,
                                                                std::uint64_t keyFlags) {
  if (!poster_->source()) {
    logSourceUnavailableOnce(InputPostError::sourceUnavailable);
    return std::nullopt;
  }
  InjectionSteps steps;
  steps.push_back({0, [this, modifier, modifierDownFlags] { postEvent(keyEvent(modifier, true, modifierDownFlags)); }});
  steps.push_back({kChordGap, [this, key, keyFlags] { postEvent(keyEvent(key, true, keyFlags)); }});
  steps.push_back({kTapGap, [this, key, keyFlags] { postEvent(keyEvent(key, false, keyFlags)); }});
  steps.push_back({kChordGap, [this, modifier] { postEvent(keyEvent(modifier, false, 0)); }});
  return steps;
}

void InputInjectionService::runKeyboardJob(QueuedKeyboardJob queued) {
  requireOn(injectQueue_);
  auto spacesChord = [this](std::uint16_t arrow) {
    auto steps = chordSteps(59, 0x40000, arrow, 0x840000);
    if (!steps) {
      TavrelLogSink::emit("TavrelMac:spaces FAIL creating CGEvents for Control+Arrow");
      finishKeyboardJob();
      return;
    }
    steps->push_back({0, [arrow] {
                        TavrelLogSink::emit("TavrelMac:spaces posted Control+Arrow keyCode=0x%02x",
                                            static_cast<int>(arrow));
                      }});
    pushKeySteps(std::move(*steps), true);
  };

  switch (queued.job.index()) {
    case 0: {
      const TavrelKey key = std::get<KeyJob>(queued.job).key;
      const std::string kind = kindWord(queued.job);
      if (kind == "return" || (kind == "delete" && lastJobKind_ != "delete")) {
        TavrelLogSink::emit("TavrelMac:keys %@ client=%@ after=%@ waitMs=%.0f queued=%d", kind,
                            ownerTag(queued.owner), lastJobKind_, (now() - queued.enqueuedAt) * 1000,
                            static_cast<int>(keysLane_.size()));
      }
      switch (key) {
        case TavrelKey::space: pushKeySteps(tapSteps(49), true); break;
        case TavrelKey::returnKey: pushKeySteps(tapSteps(36), true); break;
        case TavrelKey::deleteKey: pushKeySteps(tapSteps(51), true); break;
        case TavrelKey::missionSpaceLeft: spacesChord(123); break;
        case TavrelKey::missionSpaceRight: spacesChord(124); break;
      }
      return;
    }
    case 1: {
      const auto& hid = std::get<HidKeyJob>(queued.job);
      postKey(hid.client, hid.down, hid.keyCode, hid.flags, false);
      finishKeyboardJob();
      return;
    }
    case 2:
      runPasteJob(std::get<PasteJob>(queued.job).payload, queued.owner);
      return;
    case 3:
      startTyping(std::get<TypedJob>(queued.job).slot);
      return;
    case 4: {
      auto completion = std::get<CopySelectionJob>(queued.job).completion;
      auto steps = chordSteps(55, 0x100000, 8, 0x100000);
      if (!steps) {
        TavrelLogSink::emit("TavrelMac:getFile FAIL Cmd+C chord (check Accessibility permission)");
        if (completion) completion(false);
        finishKeyboardJob();
        return;
      }
      steps->push_back({0, [completion] {
                          TavrelLogSink::emit("TavrelMac:getFile posted Cmd+C chord via cghidEventTap");
                          if (completion) completion(true);
                        }});
      pushKeySteps(std::move(*steps), true);
      return;
    }
    default:
      spacesChord(125);
      return;
  }
}

void InputInjectionService::postKey(const HostClientID& client, bool down, std::uint16_t keyCode,
                                    std::uint64_t flags, bool isRepeat) {
  bool wasDown = false;
  GestureBag copy;
  {
    std::lock_guard lock(gestureLock_);
    auto& bag = bagLocked(client);
    wasDown = bag.hidKeysDown.contains(keyCode);
    if (down) {
      bag.hidKeysDown.insert(keyCode);
    } else {
      bag.hidKeysDown.erase(keyCode);
    }
    bag.modifierFlags = flags;
    copy = bag;
  }
  reportStuckModifiers(client, copy, down, keyCode);
  if (!isRepeat) {
    if (!down) {
      cancelKeyRepeat(client, keyCode);
    } else if (keyCode < 54 || keyCode > 63) {
      if (!wasDown) {
        armKeyRepeat(client, keyCode);
      } else {
        cancelKeyRepeat(client, std::nullopt);
      }
    }
  }
  KeyEvent event = keyEvent(keyCode, down, flags | specialFlags(keyCode), isRepeat || (down && wasDown));
  pipe_.push({InjectionPipe::Kind::kept, 0, [this, event] {
                InjectionSteps steps;
                steps.push_back({0, [this, event] { postEvent(event); }});
                return steps;
              }});
}

void InputInjectionService::armKeyRepeat(const HostClientID& client, std::uint16_t keyCode) {
  cancelKeyRepeat(client, std::nullopt);
  const double delay = settings_->keyRepeatDelay();
  const double interval = settings_->keyRepeatInterval();
  if (!(delay > 0 && delay < 10 && interval > 0 && interval < 10)) return;
  // A repeating timer: each tick re-arms the next one while the key is held.
  auto tick = std::make_shared<std::function<void()>>();
  *tick = [weak = weakSelf(), client, keyCode, interval, tickWeak = std::weak_ptr(tick)] {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->keyRepeats_.find(client);
    if (it == self->keyRepeats_.end() || it->second.keyCode != keyCode) return;
    self->fireKeyRepeat(client, keyCode);
    it = self->keyRepeats_.find(client);
    if (it == self->keyRepeats_.end() || it->second.keyCode != keyCode) return;
    if (auto next = tickWeak.lock()) {
      it->second.timer = self->injectQueue_.postAfter(interval, [next] { (*next)(); });
    }
  };
  KeyRepeat repeat{keyCode, injectQueue_.postAfter(delay, [tick] { (*tick)(); })};
  keyRepeats_[client] = std::move(repeat);
  keyRepeatTicks_[client] = tick;
}

void InputInjectionService::fireKeyRepeat(const HostClientID& client, std::uint16_t keyCode) {
  bool held = false;
  std::uint64_t flags = 0;
  GestureBag copy;
  {
    std::lock_guard lock(gestureLock_);
    auto it = gestureBags_.find(client);
    if (it != gestureBags_.end()) {
      held = it->second.hidKeysDown.contains(keyCode);
      flags = it->second.modifierFlags;
      copy = it->second;
    }
  }
  if (!held) {
    cancelKeyRepeat(client, keyCode);
    return;
  }
  reportStuckModifiers(client, copy, true, keyCode);
  const KeyEvent event = keyEvent(keyCode, true, flags | specialFlags(keyCode), true);
  pipe_.push({InjectionPipe::Kind::droppable, 0, [this, event] {
                InjectionSteps steps;
                steps.push_back({0, [this, event] { postEvent(event); }});
                return steps;
              }});
}

void InputInjectionService::cancelKeyRepeat(const HostClientID& client, std::optional<std::uint16_t> keyCode) {
  auto it = keyRepeats_.find(client);
  if (it == keyRepeats_.end()) return;
  if (keyCode && it->second.keyCode != *keyCode) return;
  it->second.timer.cancel();
  keyRepeats_.erase(it);
  keyRepeatTicks_.erase(client);
}

void InputInjectionService::flushKeysLane(const HostClientID& client) {
  requireOn(injectQueue_);
  std::erase_if(droppedDowns_, [&](const DroppedDown& d) { return d.client == client; });
  int dropped = 0;
  std::deque<QueuedKeyboardJob> kept;
  for (auto& queued : keysLane_) {
    if (queued.owner != client) {
      kept.push_back(std::move(queued));
      continue;
    }
    ++dropped;
    if (auto* typed = std::get_if<TypedJob>(&queued.job)) typed->slot->isCancelled = true;
    if (auto* copy = std::get_if<CopySelectionJob>(&queued.job); copy && copy->completion) copy->completion(false);
  }
  keysLane_ = std::move(kept);
  int typing = 0;
  if (currentKeyboardJob_ && currentKeyboardJob_->owner == client) {
    if (auto* typed = std::get_if<TypedJob>(&currentKeyboardJob_->job)) {
      typed->slot->isCancelled = true;
      typing = 1;
    }
  }
  if (dropped > 0 || typing == 1) {
    TavrelLogSink::emit("TavrelMac:keys lane peer gone client=%@ dropped=%d typing=%d", client.shortID(), dropped,
                        typing);
  }
}

}  // namespace tavrel
