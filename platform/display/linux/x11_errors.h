#pragma once

#include <X11/Xlib.h>

namespace tavrel {

// Xlib reports protocol errors through one process-wide handler whose default ends the
// process. The X11 backends install this one instead: it keeps the error code per thread, so
// a backend that needs to know whether a request failed syncs and then takes the code.
// Idempotent; safe from any thread.
void installX11ErrorTrap();

// The code of the last X error on this thread since the previous call (0 for none).
int takeX11Error();

// Opens a connection with the error trap installed; null when the server is unreachable.
// `name` null means $DISPLAY.
Display* openX11Display(const char* name);

}  // namespace tavrel
