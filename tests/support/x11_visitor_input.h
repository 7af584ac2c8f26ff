#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tavrel::testing {

// A person's own keyboard and mouse on a test's X server: a second master pointer and
// keyboard, added through XInput 2, and a connection whose XTEST requests go through that
// master's XTEST devices. Its input reaches windows as any device's does, but from devices
// distinct from those the host injects through (the first master's XTEST devices). The
// master is removed on destruction.
class X11VisitorInput {
 public:
  // Null when the server cannot be reached or refuses a new master.
  static std::unique_ptr<X11VisitorInput> add(const std::string& displayName, const std::string& name = "Visitor");
  ~X11VisitorInput();
  X11VisitorInput(const X11VisitorInput&) = delete;
  X11VisitorInput& operator=(const X11VisitorInput&) = delete;

  // The XTEST slaves its input comes from, and its master pointer.
  int keyboardDevice() const;
  int pointerDevice() const;
  int masterPointer() const;

  void key(unsigned keycode, bool down);
  // Presses and releases the key of `keysym` with the keys of `modifiers` (keysyms) held.
  void chord(const std::vector<unsigned long>& modifiers, unsigned long keysym);
  void moveTo(int x, int y);
  void click(unsigned button = 1);
  // Returns once the server has taken everything sent so far.
  void sync();

 private:
  struct State;
  explicit X11VisitorInput(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavrel::testing
