#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "platform/input/event_poster.h"
#include "platform/input/input_settings.h"
#include "platform/input/keyboard_layout_source.h"
#include "platform/input/pasteboard.h"

namespace tavrel {

enum class InputBackendKind : std::uint8_t { simulated, x11 };

// The platform pieces that input injection posts through.
struct InputBackends {
  std::shared_ptr<EventPoster> poster;
  std::shared_ptr<InputSettings> settings;
  std::shared_ptr<KeyboardLayoutSource> layout;
  std::shared_ptr<Pasteboard> pasteboard;
};

// Simulated pieces record on `clock`; X11 pieces use `displayName` ($DISPLAY when empty).
InputBackends makeInputBackends(InputBackendKind kind, const Clock& clock, const std::string& displayName = {});

}  // namespace tavrel
