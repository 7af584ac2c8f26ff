// Typed text: each character becomes the key of the current layout that produces it, or a
// Unicode event when no key does; the strokes are paced and hold the keys lane as one job.
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

#include "base/check.h"
#include "core/logging/peer_line_budget.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/typing_pace.h"
#include "host/input/input_injection_service.h"

namespace tavrel {
namespace {

// Shared with clients, which wait for typed text before pointing elsewhere.
constexpr double kStrokeGap = TypingPace::strokeGapSeconds;
constexpr double kModifierGap = TypingPace::modifierGapSeconds;
constexpr double kKeyHold = TypingPace::keyHoldSeconds;

}  // namespace

std::vector<std::u16string> InputInjectionService::characters(const std::string& text) {
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  std::vector<std::u16string> out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    for (int32_t i = 0; i < unicode.length(); ++i) out.emplace_back(1, static_cast<char16_t>(unicode[i]));
    return out;
  }
  it->setText(unicode);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    std::u16string cluster;
    for (int32_t i = start; i < end; ++i) cluster.push_back(static_cast<char16_t>(unicode[i]));
    out.push_back(std::move(cluster));
  }
  return out;
}

namespace {

// The lines of every typed text's steps together, over every client: a flood of typed text
// writes a few and a count.
PeerLineBudget& typingLines() {
  static PeerLineBudget lines("typing step");
  return lines;
}

std::optional<std::uint16_t> whitespaceKeyCode(const std::u16string& cluster) {
  if (cluster == u"\n" || cluster == u"\r") return 36;
  if (cluster == u"\t") return 48;
  return std::nullopt;
}

std::vector<std::uint16_t> modifierKeyCodes(std::uint64_t flags) {
  std::vector<std::uint16_t> keys;
  if (flags & 0x20000) keys.push_back(56);
  if (flags & 0x80000) keys.push_back(58);
  return keys;
}

}  // namespace

void InputInjectionService::typeText(std::string text, const HostClientID& client) {
  if (text.size() > maximumTypedBytes) {
    TavrelLogSink::emit("TavrelMac:typing REFUSED client=%@ bytes=%d over max %d", client.shortID(),
                        static_cast<int>(text.size()), static_cast<int>(maximumTypedBytes));
    return;
  }
  noteRemoteInput();
  auto slot = std::make_shared<TypedSlot>();
  slot->owner = client;
  slot->characterCount = static_cast<int>(characters(text).size());
  enqueue(TypedJob{slot}, client);
  layoutExecutor_.post([weak = weakSelf(), text = std::move(text), slot] {
    if (auto self = weak.lock()) self->buildStrokes(text, slot);
  });
}

void InputInjectionService::buildStrokes(const std::string& text, const std::shared_ptr<TypedSlot>& slot) {
  const auto table = layoutMap_.table();
  std::vector<TypedStroke> strokes;
  for (auto& cluster : characters(text)) {
    if (cluster.size() == 1) {
      if (auto it = table.find(cluster[0]); it != table.end()) {
        strokes.push_back({it->second.keyCode, it->second.flags, {}});
        continue;
      }
    }
    if (auto key = whitespaceKeyCode(cluster)) {
      strokes.push_back({*key, 0, {}});
      continue;
    }
    strokes.push_back({std::nullopt, 0, std::move(cluster)});
  }
  dispatch([strokes = std::move(strokes), slot](InputInjectionService& self) mutable {
    self.deliverStrokes(std::move(strokes), slot);
  });
}

void InputInjectionService::deliverStrokes(std::vector<TypedStroke> strokes, const std::shared_ptr<TypedSlot>& slot) {
  requireOn(injectQueue_);
  slot->strokes = std::move(strokes);
  if (!currentKeyboardJob_) return;
  if (auto* typed = std::get_if<TypedJob>(&currentKeyboardJob_->job); typed && typed->slot == slot) startTyping(slot);
}

void InputInjectionService::startTyping(const std::shared_ptr<TypedSlot>& slot) {
  requireOn(injectQueue_);
  if (slot->isCancelled) {
    TavrelLogSink::emit("TavrelMac:typing cancelled before start len=%d", slot->characterCount);
    finishKeyboardJob();
    return;
  }
  if (!slot->strokes) return;
  int keys = 0;
  for (const auto& stroke : *slot->strokes) keys += stroke.keyCode ? 1 : 0;
  if (typingLines().admit()) {
    TavrelLogSink::emit("TavrelMac:typing begin client=%@ len=%d keys=%d unicode=%d", slot->owner.shortID(),
                        slot->characterCount, keys, static_cast<int>(slot->strokes->size()) - keys);
  }
  if (slot->strokes->empty()) {
    finishKeyboardJob();
    return;
  }
  typeStroke(0, slot);
}

void InputInjectionService::typeStroke(std::size_t index, const std::shared_ptr<TypedSlot>& slot) {
  requireOn(injectQueue_);
  const std::size_t total = slot->strokes->size();
  if (slot->isCancelled) {
    if (typingLines().admit()) {
      TavrelLogSink::emit("TavrelMac:typing cancelled at %d of %d", static_cast<int>(index), static_cast<int>(total));
    }
    finishKeyboardJob();
    return;
  }
  InjectionSteps steps = strokeSteps((*slot->strokes)[index]);
  // Once the stroke is out, the next one follows after a gap in which other work may run.
  steps.push_back({0, [this, index, slot, total] {
                     injectQueue_.postAfter(kStrokeGap, [weak = weakSelf(), index, slot, total] {
                       auto self = weak.lock();
                       if (!self) return;
                       if (index + 1 < total) {
                         self->typeStroke(index + 1, slot);
                       } else {
                         if (typingLines().admit()) {
                           TavrelLogSink::emit("TavrelMac:typing done strokes=%d", static_cast<int>(total));
                         }
                         self->finishKeyboardJob();
                       }
                     });
                   }});
  pipe_.push({InjectionPipe::Kind::kept, 0, [steps = std::move(steps)]() mutable { return std::move(steps); }});
}

InjectionSteps InputInjectionService::strokeSteps(const TypedStroke& stroke) {
  InjectionSteps steps;
  if (!poster_->source()) {
    logSourceUnavailableOnce(InputPostError::sourceUnavailable);
    return steps;
  }
  auto key = [](std::uint16_t code, bool down, std::uint64_t flags) {
    KeyEvent event;
    event.keyCode = code;
    event.down = down;
    event.flags = flags;
    return event;
  };
  if (!stroke.keyCode) {
    KeyEvent down = key(0, true, 0);
    down.unicode = stroke.unicode;
    KeyEvent up = key(0, false, 0);
    up.unicode = stroke.unicode;
    steps.push_back({0, [this, down] { postEvent(down); }});
    steps.push_back({kKeyHold, [this, up] { postEvent(up); }});
    return steps;
  }
  const std::uint16_t code = *stroke.keyCode;
  const std::uint64_t f = stroke.flags;
  const auto modifiers = modifierKeyCodes(f);
  double gap = 0;
  for (auto modifier : modifiers) {
    steps.push_back({gap, [this, event = key(modifier, true, f)] { postEvent(event); }});
    gap = kModifierGap;
  }
  const std::uint64_t keyFlags = f | specialFlags(code);
  steps.push_back({gap, [this, event = key(code, true, keyFlags)] { postEvent(event); }});
  steps.push_back({kKeyHold, [this, event = key(code, false, keyFlags)] { postEvent(event); }});
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
    const bool first = std::next(it) == modifiers.rend();
    steps.push_back({kModifierGap, [this, event = key(*it, false, first ? 0 : f)] { postEvent(event); }});
  }
  return steps;
}

}  // namespace tavrel
