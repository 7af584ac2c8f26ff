#include "host/input/client_input_target.h"

#include <cmath>

#include "base/check.h"
#include "core/logging/peer_line_budget.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_message.h"
#include "host/input/input_injection_service.h"

namespace tavrel {

namespace {

const char* phaseName(PointerPhase phase) {
  switch (phase) {
    case PointerPhase::down:
      return "down";
    case PointerPhase::up:
      return "up";
    case PointerPhase::click:
      return "click";
    case PointerPhase::drag:
      return "drag";
    case PointerPhase::rightClick:
      return "rightClick";
    case PointerPhase::move:
      return "move";
  }
  return "unknown";
}

}  // namespace

std::shared_ptr<ClientInputTarget> ClientInputTarget::make(HostClientID id, std::optional<HostClientID> owner,
                                                           std::shared_ptr<InputInjectionService> input,
                                                           Callbacks callbacks) {
  return std::make_shared<ClientInputTarget>(Token{}, id, owner, std::move(input), std::move(callbacks));
}

ClientInputTarget::ClientInputTarget(Token, HostClientID id, std::optional<HostClientID> owner,
                                     std::shared_ptr<InputInjectionService> input, Callbacks callbacks)
    : id(id),
      inputID(owner.value_or(id)),
      logPrefix("TavrelMac:client=" + id.shortID()),
      input_(std::move(input)),
      callbacks_(std::move(callbacks)) {
  TAVREL_CHECK(input_ != nullptr, "an input target needs the injection service");
}

Executor& ClientInputTarget::executor() const { return input_->injectQueue(); }

std::vector<std::uint32_t> ClientInputTarget::crossableIDs() const {
  std::vector<std::uint32_t> ids;
  if (!callbacks_.getCrossableDisplays) return ids;
  for (const DisplayInfo& info : callbacks_.getCrossableDisplays()) ids.push_back(info.displayID);
  return ids;
}

bool ClientInputTarget::pressOpen() const {
  requireOn(executor());
  return pressOpen_;
}

void ClientInputTarget::notePress(bool open) {
  requireOn(executor());
  if (isDesk()) pressOpen_ = open;
}

void ClientInputTarget::releaseOnQueue(const char* why) {
  requireOn(executor());
  if (!std::exchange(pressOpen_, false)) return;
  TavrelLogSink::emit("%@ released the press it left open%@", logPrefix, why);
  input_->releaseOpenPress(inputID);
}

void ClientInputTarget::releaseOpenPress() {
  input_->dispatch([weak = weak_from_this()](InputInjectionService&) {
    if (auto self = weak.lock()) self->releaseOnQueue("");
  });
}

void ClientInputTarget::displayChanged() {
  input_->dispatch([weak = weak_from_this()](InputInjectionService&) {
    if (auto self = weak.lock()) self->releaseOnQueue(" — its display changed");
  });
}

void ClientInputTarget::stop() {
  input_->dispatch([client = id](InputInjectionService& s) { s.forget(client); });
}

void ClientInputTarget::handleInput(const TavrelMessage& message) {
  InputInjectionService* input = input_.get();
  const HostClientID client = inputID;
  if (const auto* pointer = message.getIf<msg::PointerEvent>()) {
    forwardPointer(pointer->phase, pointer->x, pointer->y, pointer->sequence);
  } else if (const auto* relative = message.getIf<msg::PointerRelative>()) {
    const std::optional<DisplayInfo> shown = display();
    if (!shown) return;
    auto crossable = crossableIDs();
    input->noteRemoteInput();
    const double arrived = input->noteArrival(true, false);
    input->handOffPointer([weak = weak_from_this(), client, arrived, r = *relative, id = shown->displayID,
                           crossable = std::move(crossable)](InputInjectionService& s) mutable {
      if (auto self = weak.lock()) self->notePress(r.buttons != 0);
      s.injectRelativePointer(client, r.buttons, r.clickCount, r.sequence, id, std::move(crossable), arrived,
                              r.deltaX, r.deltaY, r.pressure);
    });
  } else if (const auto* scroll = message.getIf<msg::ScrollEvent>()) {
    const std::optional<DisplayInfo> shown = display();
    if (!shown) return;
    const bool atCursor = scroll->x < 0 && scroll->y < 0;
    std::vector<std::uint32_t> crossable;
    if (atCursor) crossable = crossableIDs();
    input->noteRemoteInput();
    // Scrolls are not pointer arrivals: their arrival is only the time they came.
    const double arrived = input->injectQueue().clock().monotonicNow();
    input->dispatch([client, arrived, e = *scroll, id = shown->displayID, atCursor,
                     crossable = std::move(crossable)](InputInjectionService& s) mutable {
      if (atCursor) {
        s.injectScroll(client, id, std::move(crossable), e.phase, e.momentum, e.precise, arrived, e.deltaX, e.deltaY,
                       e.clientMillis);
      } else {
        s.injectScrollAt(client, id, e.phase, e.momentum, e.precise, e.clientMillis, arrived, e.deltaX, e.deltaY, e.x,
                         e.y);
      }
    });
  } else if (const auto* gesture = message.getIf<msg::GestureEvent>()) {
    const std::optional<DisplayInfo> shown = display();
    if (!shown) return;
    auto crossable = crossableIDs();
    if (gesture->kind != GestureKind::magnify) return;
    input->noteRemoteInput();
    input->dispatch([client, g = *gesture, id = shown->displayID,
                     crossable = std::move(crossable)](InputInjectionService& s) mutable {
      s.injectGesture(client, g.phase, id, std::move(crossable), g.magnitude);
    });
  } else if (const auto* media = message.getIf<msg::MediaKeyEvent>()) {
    input->noteRemoteInput();
    input->dispatch([client, m = *media](InputInjectionService& s) {
      s.injectMediaKey(client, m.key, m.isDown, m.modifiers);
    });
  } else if (const auto* key = message.getIf<msg::KeyEvent>()) {
    input->pressKey(key->key, client);
  } else if (const auto* hid = message.getIf<msg::HidKeyEvent>()) {
    // Input injection declares the display wake for keys itself.
    input->pressHIDKey(hid->keyCode, hid->isDown, hid->modifiers, client);
  } else if (const auto* paste = message.getIf<msg::PasteText>()) {
    static PeerLineBudget pastes("pasted text");
    if (pastes.admit()) {
      TavrelLogSink::emit("%@:dictation received .pasteText len=%d", logPrefix,
                          static_cast<std::int64_t>(InputInjectionService::characters(paste->text).size()));
    }
    input->pasteText(paste->text, client);
  } else if (const auto* image = message.getIf<msg::PasteImage>()) {
    static PeerLineBudget images("pasted image");
    if (images.admit()) {
      TavrelLogSink::emit("%@:paste received .pasteImage bytes=%d", logPrefix,
                          static_cast<std::int64_t>(image->image.size()));
    }
    input->pasteImage(image->image, client);
  } else if (const auto* typed = message.getIf<msg::TypeText>()) {
    static PeerLineBudget typing("typed text");
    if (typing.admit()) {
      TavrelLogSink::emit("%@:typing received .typeText len=%d", logPrefix,
                          static_cast<std::int64_t>(InputInjectionService::characters(typed->text).size()));
    }
    input->typeText(typed->text, client);
  }
}

void ClientInputTarget::forwardPointer(PointerPhase phase, double x, double y, std::uint32_t sequence) {
  InputInjectionService* input = input_.get();
  const std::optional<DisplayInfo> shown = display();
  if (!shown) return;
  const HostClientID client = inputID;
  const std::uint32_t displayID = shown->displayID;
  std::weak_ptr<ClientInputTarget> weak = weak_from_this();

  // A negative x with a negative y carries no position: the event acts at the cursor.
  const bool atCursor = x < 0 && y < 0;
  std::optional<bool> press;
  switch (phase) {
    case PointerPhase::up:
      press = false;
      break;
    case PointerPhase::down:
    case PointerPhase::drag:
      press = true;
      break;
    case PointerPhase::click:
    case PointerPhase::rightClick:
      if (!atCursor) press = false;
      break;
    case PointerPhase::move:
      break;
  }

  if (atCursor && (phase == PointerPhase::click || phase == PointerPhase::rightClick)) {
    auto crossable = crossableIDs();
    input->noteRemoteInput();
    const double arrived = input->noteArrival(false, false);
    auto landed = [weak, phase](Point point) {
      auto self = weak.lock();
      if (!self) return;
      if (phase == PointerPhase::click && self->callbacks_.onPointerClickGlobal) {
        self->callbacks_.onPointerClickGlobal(point);
      }
      TavrelLogSink::emit("%@ %@ at the relative cursor — landed at (%.0f,%.0f)", self->logPrefix, phaseName(phase),
                          point.x, point.y);
    };
    input->handOffPointer([weak, client, displayID, crossable = std::move(crossable), phase, sequence, arrived,
                           landed = std::move(landed)](InputInjectionService& s) mutable {
      if (auto self = weak.lock()) self->notePress(false);
      s.clickAtCursor(client, displayID, std::move(crossable), phase, sequence, std::move(landed), arrived);
    });
    return;
  }

  std::vector<std::uint32_t> crossable;
  if (phase == PointerPhase::up || phase == PointerPhase::drag) crossable = crossableIDs();

  std::function<void()> completion;
  if (phase == PointerPhase::up || phase == PointerPhase::click) {
    const Point global = input->globalPoint({x, y}, displayID, crossable);
    completion = [weak, global] {
      auto self = weak.lock();
      if (self && self->callbacks_.onPointerClickGlobal) self->callbacks_.onPointerClickGlobal(global);
    };
  }
  if (isDesk() && phase != PointerPhase::drag && phase != PointerPhase::move) {
    completion = [weak, phase, inner = std::move(completion)] {
      if (inner) inner();
      auto self = weak.lock();
      if (!self) return;
      const auto [cursor, flags] =
          self->callbacks_.cursorState ? self->callbacks_.cursorState() : std::pair<Point, std::uint64_t>{};
      TavrelLogSink::emit("%@ desk press %@ landed at (%.0f,%.0f) flags=0x%llx", self->logPrefix, phaseName(phase),
                          cursor.x, cursor.y, static_cast<unsigned long long>(flags));
    };
  }
  input->noteRemoteInput();
  const double arrived = input->noteArrival(false, phase == PointerPhase::move);
  input->handOffPointer([weak, client, phase, displayID, crossable = std::move(crossable), sequence, arrived, x, y,
                         press, completion = std::move(completion)](InputInjectionService& s) mutable {
    if (auto self = weak.lock(); self && press && phase != PointerPhase::move) self->notePress(*press);
    s.injectPointer(client, phase, displayID, std::move(crossable), sequence, std::move(completion), arrived, x, y);
  });
}

}  // namespace tavrel
