#include "tests/support/xorg_dummy_server.h"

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
  // The server picks a free display number itself and prints it once it accepts
  // connections. An absolute -config path is taken from root only, which the tests run as.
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
  auto ready = startAndAwaitReadyLine(argv, timeoutSeconds);
  if (!ready) return std::nullopt;
  return XorgDummyServer(std::move(folder), std::move(ready->process), std::stoi(ready->line));
}

XorgDummyServer::~XorgDummyServer() {
  // The server first, then its folder.
  if (process_.pid() > 0) process_.stop();
}

}  // namespace tavrel::testing
