#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tavrel::testing {

// A top-level window of a test's own X server that presents itself as an application's:
// it names a process (_NET_WM_PID), a class (WM_CLASS) and takes the delete request, which
// it obeys by destroying itself once pump() sees it. With no window manager on the server,
// the test plays one where it must: makeActive() sets the root's _NET_ACTIVE_WINDOW.
class X11ClientWindow {
 public:
  struct Options {
    std::int32_t pid = 0;
    std::string windowClass = "Example";
    int x = 0;
    int y = 0;
    int width = 400;
    int height = 300;
  };

  // Null when the server cannot be reached. Returns once the window is mapped.
  static std::unique_ptr<X11ClientWindow> make(const std::string& displayName, const Options& options);
  ~X11ClientWindow();
  X11ClientWindow(const X11ClientWindow&) = delete;
  X11ClientWindow& operator=(const X11ClientWindow&) = delete;

  std::uint64_t id() const;
  void makeActive();
  // Handles the requests received so far (a delete request destroys the window).
  void pump();
  bool isMapped();
  bool isDestroyed() const;

 private:
  struct State;
  explicit X11ClientWindow(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavrel::testing
