#pragma once

#include <X11/Xlib.h>

#include <functional>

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
//
// A connection opened here outlives its server: Xlib's default on a broken connection is to
// end the process from whichever thread noticed, and with several connections on several
// threads that is several exit() calls at once. Here the loss is recorded instead, reported
// once through the watcher of watchX11ConnectionLoss, and every later call on the connection
// fails at once; the backend's thread ends its loop (x11ConnectionLost) and XCloseDisplay
// still frees it. Connections the process opens elsewhere (the toolkit's) keep their own
// handling.
Display* openX11Display(const char* name);

// A connection opened elsewhere (the toolkit's), handled from now on as one opened by
// openX11Display: its loss is recorded and reported, and ends nothing. It stays the opener's
// to close.
void adoptX11Display(Display* display);

// Closes a connection opened by openX11Display, lost or not.
void closeX11Display(Display* display);

// True once `display` (opened by openX11Display) lost its server, or its socket hung up.
bool x11ConnectionLost(Display* display);
// A backend whose wait saw the connection's socket hang up: the connection is lost, as if
// Xlib had noticed it (a loop that ends on the hang-up may not call into Xlib again).
void noteX11ConnectionHungUp(Display* display);

// `lost` runs once, on the thread that noticed, the first time any connection opened by
// openX11Display is lost; it must not call Xlib. Replaces the watcher set before (none: no
// one is told).
void watchX11ConnectionLoss(std::function<void()> lost);

}  // namespace tavrel
