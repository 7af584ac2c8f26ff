#pragma once

#include <functional>
#include <string>

struct _XDisplay;

namespace tavrel {

// Whether an X server answers at `displayName` (":0"); an empty name never answers. Lets a
// program choose between its windows and the terminal before a toolkit that would end the
// process on an unreachable display starts.
bool displayAnswers(const std::string& displayName);

// `lost` runs once, on the thread that noticed, when a connection the X11 backends hold to
// the display breaks (its server went away, or dropped this program): nothing the program
// captures, injects or watches there can go on, and it is to end in order. The backends
// survive the loss until then (their calls fail at once). It must not call into the backends;
// posting to the main actor is what it is for. A later call replaces it.
void onDisplayConnectionLost(std::function<void()> lost);

// The toolkit's own Xlib connection to the display, watched from now on as the backends' are:
// its loss, noticed on whichever thread (the windows' render thread draws through it), is
// reported through onDisplayConnectionLost instead of ending the process there. For as long as
// the toolkit holds the connection.
void watchToolkitDisplayConnection(_XDisplay* display);

}  // namespace tavrel
