#include "tests/support/xorg_dummy_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace tavrel::testing {

namespace {

constexpr const char* kDriver = "/usr/lib/xorg/modules/drivers/dummy_drv.so";

std::string configuration(const XorgDummyServer::Options& options) {
  return "Section \"ServerFlags\"\n"
         "  Option \"AutoAddDevices\" \"false\"\n"
         "  Option \"AutoEnableDevices\" \"false\"\n"
         "  Option \"DontVTSwitch\" \"true\"\n"
         "EndSection\n"
         "Section \"Device\"\n"
         "  Identifier \"dummy\"\n"
         "  Driver \"dummy\"\n"
         "  VideoRam " + std::to_string(options.videoRamKb) + "\n"
         "EndSection\n"
         "Section \"Monitor\"\n"
         "  Identifier \"monitor\"\n"
         "  HorizSync 5.0-1000.0\n"
         "  VertRefresh 5.0-200.0\n"
         "EndSection\n"
         "Section \"Screen\"\n"
         "  Identifier \"screen\"\n"
         "  Device \"dummy\"\n"
         "  Monitor \"monitor\"\n"
         "  DefaultDepth 24\n"
         "  SubSection \"Display\"\n"
         "    Depth 24\n"
         "    Virtual " + std::to_string(options.virtualWidth) + " " + std::to_string(options.virtualHeight) + "\n"
         "  EndSubSection\n"
         "EndSection\n";
}

}  // namespace

std::optional<XorgDummyServer> XorgDummyServer::start(const Options& options, double timeoutSeconds) {
  const auto xorg = programPath("Xorg");
  if (!xorg || !std::filesystem::exists(kDriver)) return std::nullopt;
  auto folder = std::make_unique<TempDir>();
  const auto config = folder->path() / "xorg.conf";
  std::filesystem::create_directories(folder->path() / "conf.d");
  std::ofstream(config) << configuration(options);
  // The server picks a free display number itself and writes it to the pipe once it accepts
  // connections. An absolute -config path is taken from root only, which the tests run as.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const std::vector<std::string> argv = {"Xorg",
                                         "-displayfd",
                                         "1",
                                         "-config",
                                         config.string(),
                                         "-configdir",
                                         (folder->path() / "conf.d").string(),
                                         "-logfile",
                                         (folder->path() / "Xorg.log").string(),
                                         "-nolisten",
                                         "tcp",
                                         "-noreset",
                                         "-novtswitch",
                                         "-sharevts"};
  auto process = ChildProcess::startWithOutput(argv, fds[1]);
  ::close(fds[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (process && text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fds[0], POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[32];
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  if (!process || text.find('\n') == std::string::npos) return std::nullopt;
  return XorgDummyServer(std::move(folder), std::move(*process), std::stoi(text));
}

XorgDummyServer::~XorgDummyServer() {
  // The server first, then its folder.
  if (process_.pid() > 0) process_.stop();
}

}  // namespace tavrel::testing
