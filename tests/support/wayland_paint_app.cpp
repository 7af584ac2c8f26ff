#include "tests/support/wayland_paint_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "tests/support/private_mutter.h"
#include "tests/support/pump.h"
#include "tests/support/source_tree.h"

namespace tavrel::testing {

namespace {

// The system's Python, which has the GTK bindings (a PATH one may not).
constexpr const char* kPython = "/usr/bin/python3";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::chrono::steady_clock::duration durationOf(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

std::expected<WaylandPaintApp, std::string> WaylandPaintApp::start(const PrivateMutter& mutter,
                                                                    const std::filesystem::path& folder,
                                                                    const WaylandPaintOptions& options,
                                                                    double seconds) {
  return start(mutter.environment(), folder, options, seconds);
}

std::expected<WaylandPaintApp, std::string> WaylandPaintApp::start(const EnvironmentOverrides& desktop,
                                                                    const std::filesystem::path& folder,
                                                                    const WaylandPaintOptions& options,
                                                                    double seconds) {
  if (runCommand({kPython, "-c", "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"})
          .exitCode != 0) {
    return std::unexpected("GTK 3 for Python is missing (python3-gi, gir1.2-gtk-3.0)");
  }
  std::filesystem::create_directories(folder);
  const auto input = folder / "paint-app.in";
  std::filesystem::remove(input);
  if (::mkfifo(input.c_str(), 0600) != 0) return std::unexpected("could not make the application's input FIFO");
  // Read-write, so that opening does not wait for the reader and writes never meet a closed pipe.
  const int commands = ::open(input.c_str(), O_RDWR | O_CLOEXEC);
  if (commands < 0) return std::unexpected("could not open the application's input FIFO");

  std::vector<std::string> argv{"/bin/sh",
                                "-c",
                                "in=$1; out=$2; err=$3; shift 3; exec \"$@\" <\"$in\" >\"$out\" 2>\"$err\"",
                                "sh",
                                input.string(),
                                (folder / "paint-app.out").string(),
                                (folder / "paint-app.err").string(),
                                kPython,
                                (sourceRoot() / "tests/support/wayland_paint_app.py").string(),
                                "--colour",
                                options.colour,
                                "--monitor",
                                std::to_string(options.monitor)};
  EnvironmentOverrides environment = desktop;
  // No accessibility bus: the test bus would start one for it.
  environment.push_back("NO_AT_BRIDGE=1");
  auto process = ChildProcess::start(argv, environment);
  if (!process) {
    ::close(commands);
    return std::unexpected("the paint application did not start");
  }
  WaylandPaintApp app(std::move(*process), folder, commands);
  const bool ready = waitUntil([&] { return app.lines().size() > 0 || !app.running(); }, durationOf(seconds));
  const auto printed = app.lines();
  if (!ready || printed.empty() || printed.front() != "ready") {
    return std::unexpected("the paint application did not show its window; it said:\n" + app.errors());
  }
  return app;
}

WaylandPaintApp& WaylandPaintApp::operator=(WaylandPaintApp&& other) noexcept {
  if (this != &other) {
    if (commands_ >= 0) ::close(commands_);
    process_ = std::move(other.process_);
    folder_ = std::move(other.folder_);
    commands_ = std::exchange(other.commands_, -1);
  }
  return *this;
}

WaylandPaintApp::~WaylandPaintApp() {
  process_.stop();
  if (commands_ >= 0) ::close(commands_);
}

bool WaylandPaintApp::send(const std::string& command) {
  const std::string line = command + "\n";
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t got = ::write(commands_, line.data() + written, line.size() - written);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    written += static_cast<std::size_t>(got);
  }
  return true;
}

bool WaylandPaintApp::paint(const std::string& rrggbb, double seconds) {
  const auto from = lines().size();
  return send("colour " + rrggbb) && awaitLine("painted " + rrggbb, from, seconds);
}

bool WaylandPaintApp::copy(const std::string& text, double seconds) {
  const auto from = lines().size();
  return send("copy " + text) && awaitLine("copied " + text, from, seconds);
}

std::optional<std::string> WaylandPaintApp::paste(double seconds) {
  const auto from = lines().size();
  if (!send("paste")) return std::nullopt;
  return awaitMatch([](const std::string& line) { return line.starts_with("pasted ") || line == "pasted-none"; }, from,
                    seconds);
}

std::vector<std::string> WaylandPaintApp::lines() const {
  const std::string text = readFile(folder_ / "paint-app.out");
  std::vector<std::string> complete;
  std::size_t start = 0;
  // A line without its newline yet is still being written.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    complete.push_back(text.substr(start, end - start));
  }
  return complete;
}

std::optional<std::string> WaylandPaintApp::awaitMatch(const std::function<bool(const std::string&)>& matches,
                                                       std::size_t from, double seconds) const {
  std::optional<std::string> found;
  waitUntil(
      [&] {
        const auto printed = lines();
        for (std::size_t i = from; i < printed.size(); ++i) {
          if (matches(printed[i])) {
            found = printed[i];
            return true;
          }
        }
        return false;
      },
      durationOf(seconds));
  return found;
}

bool WaylandPaintApp::awaitLine(const std::string& line, std::size_t from, double seconds) const {
  return awaitMatch([&](const std::string& printed) { return printed == line; }, from, seconds).has_value();
}

std::optional<std::string> WaylandPaintApp::awaitPrefix(const std::string& prefix, std::size_t from,
                                                        double seconds) const {
  return awaitMatch([&](const std::string& printed) { return printed.starts_with(prefix); }, from, seconds);
}

std::string WaylandPaintApp::errors() const { return readFile(folder_ / "paint-app.err"); }

}  // namespace tavrel::testing
