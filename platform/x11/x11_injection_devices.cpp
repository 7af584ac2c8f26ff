#include "platform/x11/x11_injection_devices.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <string_view>

namespace tavrel {

std::vector<int> x11InjectionDeviceIds(Display* display) {
  std::vector<int> ids;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  if (!devices) return ids;
  int pointer = 0;
  if (!XIGetClientPointer(display, None, &pointer)) pointer = 0;
  if (pointer == 0) {
    for (int i = 0; i < count && pointer == 0; ++i) {
      if (devices[i].use == XIMasterPointer) pointer = devices[i].deviceid;
    }
  }
  int keyboard = 0;
  for (int i = 0; i < count; ++i) {
    if (devices[i].deviceid == pointer) keyboard = devices[i].attachment;
  }
  for (int i = 0; i < count; ++i) {
    const XIDeviceInfo& device = devices[i];
    const bool slave = device.use == XISlavePointer || device.use == XISlaveKeyboard;
    const bool ours = pointer != 0 && (device.attachment == pointer || device.attachment == keyboard);
    const std::string_view name = device.name ? device.name : "";
    if (slave && ours && name.find("XTEST") != std::string_view::npos) ids.push_back(device.deviceid);
  }
  XIFreeDeviceInfo(devices);
  return ids;
}

}  // namespace tavrel
