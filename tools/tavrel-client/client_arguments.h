#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/net_endpoint.h"
#include "tools/tavrel-client/client_screen.h"
#include "tools/tavrel-client/usage_error.h"
#include "tools/tavrel-client/viewer_setup.h"

namespace tavrel {

// The reference client's command line for a LAN host: HOST PORT and the options, checked as a
// whole (an option that needs another names it).
struct ClientArguments {
  std::string host;
  std::uint16_t port = 0;
  std::string name = "tavrel-client";
  double seconds = 10;
  bool waitForHello = false;
  bool media = false;
  bool pair = false;
  bool json = false;
  std::optional<std::string> identityFolder;
  ClientScreen screen;
  std::optional<std::string> receiveFolder;
  bool getFile = false;
  std::vector<std::string> sendFiles;
  std::optional<std::string> sessionLog;
  bool clipboardLane = false;
  bool displays = false;
  // Where the client plays the push relay ("127.0.0.1:8790").
  std::optional<NetEndpoint> notifications;
  std::optional<std::string> audioFile;
  std::optional<std::string> micFile;
  std::optional<bool> hostMute;
  std::optional<std::string> camera;
  // Icons to ask for once armed: the app's bundle identifier and the file its PNG goes to.
  std::vector<std::pair<std::string, std::string>> appIcons;
  ViewerArguments viewer;

  static std::expected<ClientArguments, UsageError> parse(int argc, char** argv);
  // Whether `word` is one of the options of a LAN or a remote run.
  static bool isOption(std::string_view word);
  static void printUsage(std::FILE* out);
};

}  // namespace tavrel
