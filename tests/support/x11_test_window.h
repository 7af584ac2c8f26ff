#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::testing {

// A window covering the screen of a test's own X server that records the input it receives,
// for tests of injected input. It takes the keyboard focus and keeps its keyboard map fresh,
// so keys typed through remapped keycodes read as the characters they were sent as.
class X11TestWindow {
 public:
  enum class Kind : std::uint8_t { motion, buttonPress, buttonRelease, keyPress, keyRelease };
  struct Event {
    Kind kind = Kind::motion;
    int rootX = 0;
    int rootY = 0;
    unsigned button = 0;
    unsigned long keysym = 0;
    unsigned state = 0;    // modifier mask at the event
    int sourceDevice = 0;  // XInput2 source device of button presses; 0 when not known
  };

  // Null when the server cannot be reached.
  static std::unique_ptr<X11TestWindow> make(const std::string& displayName);
  ~X11TestWindow();
  X11TestWindow(const X11TestWindow&) = delete;
  X11TestWindow& operator=(const X11TestWindow&) = delete;

  // Reads events until `done` says the ones received so far are enough, or `timeoutSeconds`
  // pass; returns everything received since the window opened.
  std::vector<Event> waitFor(const std::function<bool(const std::vector<Event>&)>& done,
                             double timeoutSeconds = 5.0);
  // Asks the CLIPBOARD owner for `target` ("UTF8_STRING", "image/png", ...) and reads the
  // answer, in INCR pieces when it comes so; nothing when no answer came.
  std::optional<std::string> readClipboard(const std::string& target, double timeoutSeconds = 5.0);

 private:
  struct State;
  explicit X11TestWindow(std::unique_ptr<State> state);
  void pump(int timeoutMs);
  std::unique_ptr<State> state_;
};

}  // namespace tavrel::testing
