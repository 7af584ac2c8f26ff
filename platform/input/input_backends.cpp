#include "platform/input/input_backends.h"

#include "platform/input/linux/x11_event_poster.h"
#include "platform/input/linux/x11_input_settings.h"
#include "platform/input/linux/x11_keyboard_layout.h"
#include "platform/input/linux/x11_pasteboard.h"
#include "platform/input/sim/sim_event_poster.h"
#include "platform/input/sim/sim_input_settings.h"
#include "platform/input/sim/sim_keyboard_layout.h"
#include "platform/input/sim/sim_pasteboard.h"

namespace tavrel {

InputBackends makeInputBackends(InputBackendKind kind, const Clock& clock, const std::string& displayName) {
  if (kind == InputBackendKind::x11) {
    return InputBackends{std::make_shared<X11EventPoster>(displayName),
                         std::make_shared<X11InputSettings>(displayName),
                         std::make_shared<X11KeyboardLayout>(displayName),
                         std::make_shared<X11Pasteboard>(displayName)};
  }
  return InputBackends{std::make_shared<SimEventPoster>(clock), std::make_shared<SimInputSettings>(),
                       std::make_shared<SimKeyboardLayout>(), std::make_shared<SimPasteboard>()};
}

}  // namespace tavrel
