#pragma once

// The host program hosting a desktop of its own, for the benchmarks that measure it from outside
// with the reference client program, as a person would: both programs are the ones built beside
// the benchmark (build it in a release tree). The desktop is an Xvfb, or a private headless
// GNOME compositor on Wayland with a fullscreen window that changes colour on command.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/program_runs.h"
#include "tests/support/private_mutter.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wayland_paint_app.h"
#include "tests/support/x11_painter.h"
#include "tests/support/xvfb_server.h"

namespace tavrel::bench {

// Each "picture" line of a client run with --decode-check: its decode time (monotonic
// seconds) and its probe's colour.
inline std::vector<std::pair<double, std::uint32_t>> pictures(const std::string& out) {
  std::vector<std::pair<double, std::uint32_t>> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("picture ")) continue;
    const auto t = line.find(" t=");
    const auto hash = line.find('#');
    if (t == std::string::npos || hash == std::string::npos) continue;
    found.emplace_back(std::strtod(line.c_str() + t + 3, nullptr),
                       static_cast<std::uint32_t>(std::strtoul(line.substr(hash + 1, 6).c_str(), nullptr, 16)));
  }
  return found;
}

// The first picture from the `seen`th on, decoded at `since` or later, whose probe shows
// `colour`: its decode time.
inline std::optional<double> pictureShowing(const std::string& clientOut, std::size_t seen, std::uint32_t colour,
                                            double since) {
  const auto all = pictures(clientOut);
  for (std::size_t i = seen; i < all.size(); ++i) {
    if (all[i].first >= since && testing::coloursNear(all[i].second, colour)) return all[i].first;
  }
  return std::nullopt;
}

// The same, waited for: none when none came within 5 s.
inline std::optional<double> shownAt(const testing::ClientProgram& phone, std::size_t seen, std::uint32_t colour,
                                     double since) {
  return phone.until([&] { return pictureShowing(phone.out(), seen, colour, since); }, std::chrono::seconds(5));
}

// The host's options from the benchmark's environment: TAVREL_LIVE_HOST_CPUS (a taskset list
// such as "0-3") pins the host program to those cores.
inline testing::HostProgram::Options hostOptionsFromEnvironment() {
  testing::HostProgram::Options options;
  if (const char* cpus = std::getenv("TAVREL_LIVE_HOST_CPUS"); cpus && *cpus) options.prefix = {"taskset", "-c", cpus};
  return options;
}

// Picks the GNOME Wayland desktop for a LiveHostStage.
struct GnomeWayland {};

// The host program on a black desktop of its own, listening on loopback: an Xvfb display with
// the pointer in the bottom-right corner, or a headless mutter with one monitor that a black
// fullscreen window covers, the pointer hidden over it. `failure` tells why when something did
// not come up.
struct LiveHostStage {
  testing::TempDir dir;
  std::optional<testing::XvfbServer> xvfb;
  std::unique_ptr<testing::X11Painter> painter;
  std::optional<testing::PrivateMutter> mutter;
  // Its files lie in `dir`, beside the clients' output, so a client's wait wakes on its lines too.
  std::optional<testing::WaylandPaintApp> app;
  // Declared after the desktops: the host ends before them.
  std::optional<testing::HostProgram> host;
  std::optional<std::uint16_t> port;
  std::string failure;

  LiveHostStage(int width, int height, testing::HostProgram::Options options = {}) {
    xvfb = testing::XvfbServer::start({.width = width, .height = height});
    if (!xvfb) {
      failure = "Xvfb is not available";
      return;
    }
    painter = testing::X11Painter::make(xvfb->displayName());
    if (!painter) {
      failure = "the X server cannot be painted on";
      return;
    }
    painter->movePointer(width - 4, height - 4);
    painter->fill(0, 0, width, height, 0x000000);
    options.display = xvfb->displayName();
    startHost(options);
  }

  LiveHostStage(GnomeWayland, int width, int height, testing::HostProgram::Options options = {}) {
    auto started = testing::PrivateMutter::start(dir.path() / "desktop", width, height);
    if (!started) {
      failure = "the GNOME compositor did not start: " + started.error();
      return;
    }
    mutter.emplace(std::move(*started));
    auto window = testing::WaylandPaintApp::start(*mutter, dir.path(), {.colour = "000000"});
    if (!window) {
      failure = "the paint application did not start: " + window.error();
      return;
    }
    app.emplace(std::move(*window));
    if (!app->send("cursor none")) {
      failure = "the paint application takes no commands: " + app->errors();
      return;
    }
    const auto desktop = mutter->environment();
    options.environment.insert(options.environment.begin(), desktop.begin(), desktop.end());
    if (!startHost(options)) return;
    if (!host->logShows("host starting (GNOME on Wayland")) {
      failure = "the host did not pick the GNOME Wayland backends: " + host->log();
    }
  }

  // Starts the paired client `identity` in `viewer`, in place of the one there (which leaves
  // first): it views the whole screen for up to two minutes, decoding every picture and
  // reporting the colour at the screen's centre. The decode time of its first picture; none,
  // with `failure` set, when no picture reached it.
  std::optional<double> view(std::optional<testing::ClientProgram>& viewer, const std::filesystem::path& identity,
                             const std::string& name) {
    if (viewer) {
      viewer->stop();
      viewer->exitCode();
    }
    viewer.emplace(dir.path() / ("phone-" + std::to_string(++viewers_) + ".out"),
                   std::vector<std::string>{"127.0.0.1", std::to_string(*port), "--identity", identity.string(),
                                            "--name", name, "--decode-check", "--pixel", "50%,50%", "--seconds",
                                            "120"});
    const auto first = viewer->until([&]() -> std::optional<double> {
      const auto all = pictures(viewer->out());
      if (all.empty()) return std::nullopt;
      return all.front().first;
    });
    if (!first) failure = "no picture reached the client: " + viewer->out();
    return first;
  }

  // Pairs the identity kept in `identity` nearby as `name`, answering on the host's terminal
  // (opening the pairing window again after the first).
  // False, with `failure` set, when that did not work.
  bool pair(const std::filesystem::path& identity, const std::string& name) {
    // The pairing window closes with each pairing; it opens again for the next phone.
    if (paired_++ > 0) host->type("p");
    const auto out = dir.path() / ("pair-" + identity.filename().string() + ".out");
    testing::ClientProgram pairing(out, {"127.0.0.1", std::to_string(*port), "--identity", identity.string(), "--pair",
                                         "--name", name, "--seconds", "30"});
    const auto code = pairing.until([&]() -> std::optional<std::string> {
      const std::string text = pairing.out();
      const auto at = text.find("pairing code ");
      const auto end = at == std::string::npos ? at : text.find('\n', at);
      if (end == std::string::npos) return std::nullopt;
      return text.substr(at + 13, end - at - 13);
    });
    if (!code) {
      failure = "nearby pairing did not start: " + pairing.out();
      return false;
    }
    // The host shows the same code (its terminal keeps the codes of earlier pairings too).
    if (!host->outShows("Code: " + *code)) {
      failure = "the host did not show the pairing code: " + host->out();
      return false;
    }
    host->type("a");
    if (pairing.exitCode() != std::optional<int>(0)) {
      failure = "nearby pairing failed: " + pairing.out();
      return false;
    }
    return true;
  }

 private:
  // False, with `failure` set, when the host did not listen.
  bool startHost(const testing::HostProgram::Options& options) {
    host.emplace(dir.path() / "home", dir.path(), options);
    port = host->port();
    if (!port) failure = "the host program did not listen: " + host->log();
    return port.has_value();
  }

  int paired_ = 0;
  int viewers_ = 0;
};

}  // namespace tavrel::bench
