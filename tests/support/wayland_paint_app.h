#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

namespace tavrel::testing {

class PrivateMutter;

struct WaylandPaintOptions {
  std::string colour = "2060c0";  // RRGGBB
  int monitor = 0;                // which of mutter's monitors it covers
};

// The GTK test client tests/support/wayland_paint_app.py on a PrivateMutter: a fullscreen
// window of one solid colour that records the input it receives as lines ("button 1 10 20",
// "motion 5 6", "scroll 0 1", "key a", "text a"; the script lists them). It ends, by pid, with
// the object.
class WaylandPaintApp {
 public:
  // Starts it and waits (up to `seconds`) until its window covers the monitor and is drawn.
  // Its files (standard input, output and errors) go in `folder`, which must outlive it.
  static std::expected<WaylandPaintApp, std::string> start(const PrivateMutter& mutter,
                                                           const std::filesystem::path& folder,
                                                           const WaylandPaintOptions& options = {},
                                                           double seconds = 20.0);
  // The same on another Wayland desktop, whose clients get `desktop` (WAYLAND_DISPLAY and the
  // rest) in their environment.
  static std::expected<WaylandPaintApp, std::string> start(const EnvironmentOverrides& desktop,
                                                           const std::filesystem::path& folder,
                                                           const WaylandPaintOptions& options = {},
                                                           double seconds = 20.0);

  WaylandPaintApp(WaylandPaintApp&& other) noexcept
      : process_(std::move(other.process_)), folder_(std::move(other.folder_)),
        commands_(std::exchange(other.commands_, -1)) {}
  WaylandPaintApp& operator=(WaylandPaintApp&& other) noexcept;
  ~WaylandPaintApp();

  // Repaints in `rrggbb` and waits (up to `seconds`) until a frame in it has been drawn.
  bool paint(const std::string& rrggbb, double seconds = 10.0);
  // Sets the clipboard to `text` (one line) and waits (up to `seconds`) until the compositor has
  // the request; it takes it only while the window has the keyboard focus.
  bool copy(const std::string& text, double seconds = 10.0);
  // Reads the clipboard's text: the answer line, "pasted TEXT" or "pasted-none"; none when no
  // answer came within `seconds`.
  std::optional<std::string> paste(double seconds = 10.0);
  // Writes one command ("cursor none", "quit"...).
  bool send(const std::string& command);

  // Every complete line it has printed so far, "ready" first.
  std::vector<std::string> lines() const;
  // Waits (up to `seconds`) for a line at index `from` or later that `matches`; that line.
  std::optional<std::string> awaitMatch(const std::function<bool(const std::string&)>& matches, std::size_t from = 0,
                                        double seconds = 10.0) const;
  // The same for a line equal to `line`, or starting with `prefix`.
  bool awaitLine(const std::string& line, std::size_t from = 0, double seconds = 10.0) const;
  std::optional<std::string> awaitPrefix(const std::string& prefix, std::size_t from = 0,
                                         double seconds = 10.0) const;
  // What it wrote on standard error (a Python error, GTK warnings), for failure messages.
  std::string errors() const;
  bool running() { return process_.running(); }
  pid_t pid() const { return process_.pid(); }

 private:
  WaylandPaintApp(ChildProcess process, std::filesystem::path folder, int commands)
      : process_(std::move(process)), folder_(std::move(folder)), commands_(commands) {}

  ChildProcess process_;
  std::filesystem::path folder_;
  int commands_ = -1;  // the write end of its standard input (a FIFO)
};

}  // namespace tavrel::testing
