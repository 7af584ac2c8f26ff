#pragma once

// The host program hosting its own Xvfb, for the benchmarks that measure it from outside with
// the reference client program, as a person would: both programs are the ones built beside
// the benchmark (build it in a release tree).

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
#include "tests/support/temp_dir.h"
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

// The host program on a black Xvfb display of its own, the pointer in the bottom-right
// corner, listening on loopback. `failure` tells why when something did not come up.
struct LiveHostStage {
  testing::TempDir dir;
  std::optional<testing::XvfbServer> xvfb;
  std::unique_ptr<testing::X11Painter> painter;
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
    host.emplace(dir.path() / "home", dir.path(), options);
    port = host->port();
    if (!port) failure = "the host program did not listen: " + host->log();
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
  int paired_ = 0;
};

}  // namespace tavrel::bench
