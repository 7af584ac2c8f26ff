#include "tests/support/x11_visitor_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <cstring>

namespace tavrel::testing {

struct X11VisitorInput::State {
  Display* display = nullptr;
  int masterPointer = 0;
  int keyboard = 0;
  int pointer = 0;
};

std::unique_ptr<X11VisitorInput> X11VisitorInput::add(const std::string& displayName, const std::string& name) {
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(displayName.c_str());
  if (!state->display) return nullptr;
  Display* d = state->display;
  int major = 2, minor = 2;
  if (XIQueryVersion(d, &major, &minor) != Success) return nullptr;
  std::string masterName = name;
  XIAddMasterInfo add{XIAddMaster, masterName.data(), True, True};
  XIChangeHierarchy(d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
  XSync(d, False);
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  for (int i = 0; devices && i < count; ++i) {
    const std::string device = devices[i].name ? devices[i].name : "";
    if (device == name + " pointer") state->masterPointer = devices[i].deviceid;
    if (device == name + " XTEST pointer") state->pointer = devices[i].deviceid;
    if (device == name + " XTEST keyboard") state->keyboard = devices[i].deviceid;
  }
  if (devices) XIFreeDeviceInfo(devices);
  if (state->masterPointer == 0 || state->pointer == 0 || state->keyboard == 0) return nullptr;
  // This connection's XTEST requests now go through the new master's XTEST devices.
  XISetClientPointer(d, None, state->masterPointer);
  XSync(d, False);
  return std::unique_ptr<X11VisitorInput>(new X11VisitorInput(std::move(state)));
}

X11VisitorInput::X11VisitorInput(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11VisitorInput::~X11VisitorInput() {
  XIRemoveMasterInfo remove{XIRemoveMaster, state_->masterPointer, XIFloating, 0, 0};
  XIChangeHierarchy(state_->display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1);
  XSync(state_->display, False);
  XCloseDisplay(state_->display);
}

int X11VisitorInput::keyboardDevice() const { return state_->keyboard; }
int X11VisitorInput::pointerDevice() const { return state_->pointer; }
int X11VisitorInput::masterPointer() const { return state_->masterPointer; }

void X11VisitorInput::key(unsigned keycode, bool down) {
  XTestFakeKeyEvent(state_->display, keycode, down ? True : False, CurrentTime);
  XFlush(state_->display);
}

void X11VisitorInput::chord(const std::vector<unsigned long>& modifiers, unsigned long keysym) {
  Display* d = state_->display;
  for (const auto modifier : modifiers) XTestFakeKeyEvent(d, XKeysymToKeycode(d, modifier), True, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, keysym), True, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, keysym), False, CurrentTime);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, CurrentTime);
  }
  XFlush(d);
}

void X11VisitorInput::moveTo(int x, int y) {
  XTestFakeMotionEvent(state_->display, -1, x, y, CurrentTime);
  XFlush(state_->display);
}

void X11VisitorInput::click(unsigned button) {
  XTestFakeButtonEvent(state_->display, button, True, CurrentTime);
  XTestFakeButtonEvent(state_->display, button, False, CurrentTime);
  XFlush(state_->display);
}

void X11VisitorInput::sync() { XSync(state_->display, False); }

}  // namespace tavrel::testing
