#pragma once

#include <vector>

typedef struct _XDisplay Display;

namespace tavrel {

// The XTEST slave devices that XTEST requests made on `display` arrive from: those of the
// master pointer the connection posts through (its client pointer, else the first master
// pointer, as the server picks it) and of that pointer's paired keyboard. Other programs'
// XTEST requests share them unless they post through another master. Empty without XInput 2.
std::vector<int> x11InjectionDeviceIds(Display* display);

}  // namespace tavrel
