#pragma once

#include <X11/Xlib.h>

namespace tavrel {

// Whether the server speaks XInput 2.2 (raw events and device grabs as the presence parts use
// them), announcing this client's version; `opcode` gets the extension's major opcode.
bool hasXInput22(Display* display, int& opcode);

}  // namespace tavrel
