#pragma once

// The host program hosting a desktop of its own, for the benchmarks that measure it from outside
// with the reference client program, as a person would: both programs are the ones built beside
// the benchmark (build it in a release tree). The desktop is an Xvfb, or a private headless
// GNOME compositor on Wayland with a fullscreen window that changes colour on command.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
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

// One picture line of a client run with --decode-check, whole: its frame's presentation time
// (the host's capture time, to the millisecond), when its frame came whole (0 when the client
// did not say) and when it was decoded (monotonic seconds), and its probe's colour.
struct ShownPicture {
  double presentationTime = 0;
  double receivedAt = 0;
  double decodedAt = 0;
  std::uint32_t colour = 0;
};

inline std::vector<ShownPicture> shownPictures(const std::string& out) {
  std::vector<ShownPicture> found;
  std::istringstream lines(out);
  const auto number = [](const std::string& line, const char* key) {
    const auto at = line.find(key);
    return at == std::string::npos ? 0.0 : std::strtod(line.c_str() + at + std::strlen(key), nullptr);
  };
  for (std::string line; std::getline(lines, line);) {
    const auto hash = line.find('#');
    if (!line.starts_with("picture ") || line.find(" t=") == std::string::npos || hash == std::string::npos) continue;
    found.push_back({number(line, " pts="), number(line, " rx="), number(line, " t="),
                     static_cast<std::uint32_t>(std::strtoul(line.substr(hash + 1, 6).c_str(), nullptr, 16))});
  }
  return found;
}

// The road's stages for one picture, in milliseconds, from the host's frame-times lines
// (TAVREL_FRAME_TIMES=1) and the client's picture line: until the capture took the picture
// (from `changedAt`, when the screen changed; 0 without one), reading the screen's pixels,
// converting them to the encoder's layout, the hop to the pipelines, encoding (the cut, the
// encoder's queue and the codec), sealing and sending, until the client had the frame whole,
// decoding.
struct RoadStages {
  double capture = 0, read = 0, convert = 0, hop = 0, encode = 0, send = 0, receive = 0, decode = 0;
  double codec = 0;  // of `encode`: from handing the frame to the encoder until it came out
  // Of `capture`, where the display server stamps its pictures (GNOME): until it made it.
  std::optional<double> produced;
  static constexpr const char* names[] = {"capture", "read", "convert", "hop", "encode", "send", "receive", "decode"};
  std::vector<double> values() const { return {capture, read, convert, hop, encode, send, receive, decode}; }
};

// The number after `key` in `line`; none when it is not there.
inline std::optional<double> numberAfter(const std::string& line, const std::string& key) {
  const auto at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(line.c_str() + at + key.size(), nullptr);
}

// The host's frame-times lines (TAVREL_FRAME_TIMES=1), read once: each frame's capture line
// and its pipeline's line, by presentation time.
struct FrameTimesLog {
  std::map<double, std::string> captured, sent;

  explicit FrameTimesLog(const std::string& hostLog) {
    std::istringstream lines(hostLog);
    for (std::string line; std::getline(lines, line);) {
      const bool isCaptured = line.find("TavrelMac:frame captured pts=") != std::string::npos;
      const bool isSent = line.find(" frame sent pts=") != std::string::npos;
      if (!isCaptured && !isSent) continue;
      if (const auto pts = numberAfter(line, "pts=")) (isCaptured ? captured : sent)[*pts] = line;
    }
  }

  // The line of `lines` whose presentation time is `pts`: the client's comes rounded to its
  // decoder's 1/600 s and printed to the millisecond, so within 2 ms (frames are 16 ms apart).
  static const std::string* near(const std::map<double, std::string>& lines, double pts) {
    const auto it = lines.lower_bound(pts - 0.002);
    return it != lines.end() && it->first <= pts + 0.002 ? &it->second : nullptr;
  }

  // The stages of the client's picture `shown`, whose change came at `changedAt`; none when a
  // line is missing.
  std::optional<RoadStages> stagesOf(const ShownPicture& shown, double changedAt = 0) const {
    const std::string* capturedLine = near(captured, shown.presentationTime);
    const std::string* sentLine = near(sent, shown.presentationTime);
    if (!capturedLine || !sentLine || shown.receivedAt <= 0) return std::nullopt;
    const auto at = [](const std::string& line, const char* key) { return numberAfter(line, key).value_or(0); };
    const double pts = at(*capturedLine, "pts=");
    const double read = at(*capturedLine, " read=");
    const double converted = at(*capturedLine, " converted=");
    const double delivered = at(*capturedLine, " delivered=");
    const double encoded = at(*sentLine, " encoded=");
    const double sentAt = at(*sentLine, " sent=");
    const auto ms = [](double from, double to) { return (to - from) * 1000.0; };
    RoadStages stages;
    stages.capture = changedAt > 0 ? ms(changedAt, pts) : 0;
    if (const double produced = at(*capturedLine, " produced="); produced > 0 && changedAt > 0) {
      stages.produced = ms(changedAt, produced);
    }
    stages.read = ms(pts, read);
    stages.convert = ms(read, converted);
    stages.hop = ms(converted, delivered);
    stages.encode = ms(delivered, encoded);
    stages.codec = at(*sentLine, " encodeMs=");
    stages.send = ms(encoded, sentAt);
    stages.receive = ms(sentAt, shown.receivedAt);
    stages.decode = ms(shown.receivedAt, shown.decodedAt);
    return stages;
  }
};

inline double percentileOf(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Each stage's p50 and p99 over `all` as counters ("capture_p50_ms", ...), and the same as a
// table on standard error, headed `title`.
template <class State>
void reportStages(State& state, const std::vector<RoadStages>& all, const std::string& title) {
  if (all.empty()) return;
  std::fprintf(stderr, "%s: %zu pictures, per stage p50 / p99 ms\n", title.c_str(), all.size());
  for (std::size_t i = 0; i < std::size(RoadStages::names); ++i) {
    std::vector<double> values;
    for (const auto& stages : all) values.push_back(stages.values()[i]);
    const double p50 = percentileOf(values, 0.5), p99 = percentileOf(values, 0.99);
    state.counters[std::string(RoadStages::names[i]) + "_p50_ms"] = p50;
    state.counters[std::string(RoadStages::names[i]) + "_p99_ms"] = p99;
    std::fprintf(stderr, "  %-8s %7.1f %7.1f\n", RoadStages::names[i], p50, p99);
  }
  std::vector<double> codec, produced;
  for (const auto& stages : all) {
    codec.push_back(stages.codec);
    if (stages.produced) produced.push_back(*stages.produced);
  }
  state.counters["codec_p50_ms"] = percentileOf(codec, 0.5);
  std::fprintf(stderr, "  (codec  %7.1f %7.1f of encode)\n", percentileOf(codec, 0.5), percentileOf(codec, 0.99));
  if (!produced.empty()) {
    state.counters["produced_p50_ms"] = percentileOf(produced, 0.5);
    std::fprintf(stderr, "  (the display server's picture made %7.1f %7.1f into capture)\n", percentileOf(produced, 0.5),
                 percentileOf(produced, 0.99));
  }
}

// The host's options from the benchmark's environment: TAVREL_LIVE_HOST_CPUS (a taskset list
// such as "0-3") pins the host program to those cores. The host writes its frames' times to its
// log, for the stage breakdown.
inline testing::HostProgram::Options hostOptionsFromEnvironment() {
  testing::HostProgram::Options options;
  if (const char* cpus = std::getenv("TAVREL_LIVE_HOST_CPUS"); cpus && *cpus) options.prefix = {"taskset", "-c", cpus};
  options.environment.push_back("TAVREL_FRAME_TIMES=1");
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
