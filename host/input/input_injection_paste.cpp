// Paste: the payload goes onto the pasteboard on the paste queue, then Command+V is pressed
// for the client, as one job of the keys lane.
#include <algorithm>
#include <array>

#include "base/check.h"
#include "core/logging/peer_line_budget.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/input/input_injection_service.h"

namespace tavrel {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr double kAfterChord = 0.05;

KeyEvent keyEvent(std::uint16_t keyCode, bool down, std::uint64_t flags) {
  KeyEvent event;
  event.keyCode = keyCode;
  event.down = down;
  event.flags = flags;
  return event;
}

}  // namespace

void InputInjectionService::pasteText(std::string text, std::optional<HostClientID> client) {
  noteRemoteInput();
  enqueue(PasteJob{PastePayload{PasteKind::text, std::move(text), {}}}, client);
}

void InputInjectionService::pasteImage(std::vector<std::uint8_t> data, std::optional<HostClientID> client) {
  noteRemoteInput();
  enqueue(PasteJob{PastePayload{PasteKind::image, {}, std::move(data)}}, client);
}

void InputInjectionService::runPasteJob(PastePayload payload, std::optional<HostClientID> owner) {
  requireOn(injectQueue_);
  pasteQueue_.post([weak = weakSelf(), payload = std::move(payload), owner]() mutable {
    auto self = weak.lock();
    if (!self) return;
    const bool ok = self->writePasteboard(payload);
    self->dispatch([ok, owner](InputInjectionService& service) {
      // A paste whose payload did not reach the pasteboard presses nothing: Command+V would
      // paste whatever was there before.
      if (ok) {
        service.postPasteChord(owner);
      } else {
        service.finishKeyboardJob();
      }
    });
  });
}

// The lines of every paste's steps together: a flood of pastes writes a few and a count.
static PeerLineBudget& pasteStepLines() {
  static PeerLineBudget lines("paste step");
  return lines;
}

bool InputInjectionService::writePasteboard(const PastePayload& payload) {
  TavrelLogSink::GateScope gate(&pasteStepLines());
  const std::int64_t before = pasteboard_->changeCount();
  bool wrote = false;
  if (payload.kind == PasteKind::text) {
    TavrelLogSink::emit("TavrelMac:dictation paste begin len=%d", static_cast<int>(characters(payload.text).size()));
    pasteboard_->clearContents();
    wrote = pasteboard_->setString(payload.text);
  } else {
    const int bytes = static_cast<int>(payload.image.size());
    TavrelLogSink::emit("TavrelMac:paste image begin bytes=%d", bytes);
    if (payload.image.size() < kPngSignature.size() ||
        !std::equal(kPngSignature.begin(), kPngSignature.end(), payload.image.begin())) {
      TavrelLogSink::emit("TavrelMac:paste image refused — not a png (%d bytes)", bytes);
      return false;
    }
    pasteboard_->clearContents();
    wrote = pasteboard_->setData(payload.image, Pasteboard::pngType);
    TavrelLogSink::emit("TavrelMac:paste image png bytes=%d", bytes);
  }
  std::function<void()> hook;
  {
    std::lock_guard lock(pasteHookLock_);
    hook = onPasteboardWritten_;
  }
  if (hook) hook();
  TavrelLogSink::emit("TavrelMac:dictation pasteboard wrote=%d changeCount %d→%d", wrote ? 1 : 0,
                      static_cast<int>(before), static_cast<int>(pasteboard_->changeCount()));
  return wrote;
}

bool InputInjectionService::isCommandHeld(const HostClientID& client) const {
  std::lock_guard lock(gestureLock_);
  auto it = gestureBags_.find(client);
  return it != gestureBags_.end() && (it->second.hidKeysDown.contains(55) || it->second.hidKeysDown.contains(54));
}

void InputInjectionService::postPasteChord(std::optional<HostClientID> client) {
  requireOn(injectQueue_);
  if (!poster_->source()) {
    logSourceUnavailableOnce(InputPostError::sourceUnavailable);
    TavrelLogSink::emit("TavrelMac:dictation FAIL Cmd+V chord (check Accessibility permission)");
    finishKeyboardJob();
    return;
  }
  InjectionSteps steps;
  if (client && isCommandHeld(*client)) {
    steps.push_back({0, [this] { postEvent(keyEvent(9, true, 0x100000)); }});
    steps.push_back({0.010, [this] {
                       postEvent(keyEvent(9, false, 0x100000));
                       TavrelLogSink::GateScope gate(&pasteStepLines());
                       TavrelLogSink::emit("TavrelMac:dictation posted V under held Command");
                       nextJobNotBefore_ = now() + kAfterChord;
                     }});
  } else {
    steps = *chordSteps(55, 0x100000, 9, 0x100000);
    steps.push_back({0, [this] {
                       TavrelLogSink::GateScope gate(&pasteStepLines());
                       TavrelLogSink::emit("TavrelMac:dictation posted Cmd+V chord via cghidEventTap");
                       nextJobNotBefore_ = now() + kAfterChord;
                     }});
  }
  pushKeySteps(std::move(steps), true);
}

}  // namespace tavrel
