#include "platform/presence/linux/xinput_version.h"

#include <X11/extensions/XInput2.h>

namespace tavrel {

bool hasXInput22(Display* display, int& opcode) {
  int event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return false;
  int major = 2, minor = 2;
  return XIQueryVersion(display, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2));
}

}  // namespace tavrel
