#include "tools/tavrel-client/client_arguments.h"

#include <array>
#include <charconv>

#include "tools/tavrel-client/script_catalog.h"

namespace tavrel {
namespace {

template <class T>
bool parseNumber(std::string_view text, T& out) {
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// The options of this file that take a value, and those that do not.
constexpr std::array<std::string_view, 13> kValueOptions{
    "--identity", "--receive", "--name",  "--seconds", "--send",   "--session-log", "--notifications",
    "--audio",    "--mic",     "--host-mute", "--camera", "--app-icon", "--p2p"};
constexpr std::array<std::string_view, 8> kSwitches{"--handshake", "--media",          "--pair", "--get-file",
                                                    "--clipboard-lane", "--displays", "--json", "--help"};

constexpr std::string_view kUsage =
    "usage: tavrel-client HOST PORT [options]\n"
    "   or: tavrel-client --p2p TICKET|PAIRING-CODE [options]   (remote, over QUIC: --p2p for more)\n"
    "   or: tavrel-client --help\n"
    "  Dials the host's LAN control port as a phone would, sends clientCaps with the device name\n"
    "  N (default \"tavrel-client\"), answers heartbeats and prints every message received, each\n"
    "  with what it says (\"received macDisplays (sealed): 2 displays\" and a line a display), and\n"
    "  the close reason. Ends after S seconds (default 10), on SIGINT or SIGTERM (counted as the S\n"
    "  seconds done), or when the host drops the connection.\n"
    "Options:\n"
    "  --name N     the device name (default \"tavrel-client\")\n"
    "  --seconds S  how long the run lasts (default 10)\n"
    "  --json       print one JSON object a line for each event instead of lines for people:\n"
    "               {\"event\":\"received\",\"kind\":\"macDisplays\",\"sealed\":true,\"displays\":[...]},\n"
    "               \"connected\", \"lanSession\", \"sent\", \"picture\", \"closed\", ...; other reports\n"
    "               come as {\"event\":\"report\",\"text\":LINE}\n"
    "  --handshake  send clientCaps only in answer to the host's lanHello, with the LAN proofs of\n"
    "               the identity, and run the session handshake\n"
    "  --media      once the LAN session is armed, open a UDP media socket, announce its port and\n"
    "               print every media message (HOST must then be a numeric address). The host\n"
    "               sends its clipboard (a copy on this computer) only to a device that receives\n"
    "               video: without --media or a viewer option no clipboardText comes\n"
    "  --identity DIR  keep the node identity in DIR (made on first use) instead of a fresh one per\n"
    "               run, so a host that paired it trusts it again\n"
    "  --pair       pair nearby: print the six-digit code the host shows too (\"pairing code NNN\n"
    "               NNN\"), confirm it and end when the host answers; with --identity the host\n"
    "               trusts DIR's identity afterwards\n"
    "  --displays   announce that the client lists the host's displays: the host sends its\n"
    "               arrangement (macDisplays, printed with each display's id, number, name, place\n"
    "               and size) and answers display requests (arrange, add-display, ...)\n"
    "  --receive DIR  (with --handshake) once armed, ask for a file lane and save the files the\n"
    "               host sends into DIR, printing \"file received NAME bytes=N sha256=HEX (digest\n"
    "               matches)\" for each\n"
    "  --get-file   (with --receive) once the lane is open, ask for the files selected on the host\n"
    "  --send PATH  (with --handshake; may repeat) once armed, send the file at PATH to the host\n"
    "               over the file lane, as a phone's share sheet does (a folder goes as one ZIP\n"
    "               archive), printing \"file saved NAME as SAVED bytes=N\" or why not; the run\n"
    "               ends when every file has the host's answer. A PATH this client cannot read is\n"
    "               refused before dialing\n"
    "  --session-log PATH  (with --handshake) the session log this device keeps: offered (whole,\n"
    "               or only what the host lacks) when the host asks for it\n"
    "  --clipboard-lane  (with --handshake) take the host's clipboard on the file lane, printing\n"
    "               \"clipboard mirrored bytes=N (digest matches): TEXT\"\n"
    "  --notifications ADDR:PORT  (with --handshake) once armed, send a push token and play the\n"
    "               push relay at ADDR:PORT (plain HTTP, for a host started with\n"
    "               TAVREL_PUSH_URL=http://ADDR:PORT/), printing each notification opened\n"
    "  --audio FILE.wav  (implies --handshake and --media) once armed, ask for the host's sound\n"
    "               and write it, decoded, to FILE.wav (16-bit PCM)\n"
    "  --camera red|green|blue|pattern  (implies --handshake and --media) once armed, turn the\n"
    "               phone's camera on for the host and, while the host wants frames, send 1280x720\n"
    "               HEVC frames of that colour (or a moving test pattern) at 30 fps\n"
    "  --mic FILE.wav  (implies --handshake and --media) once armed, turn the phone's microphone\n"
    "               on and send FILE.wav (16-bit PCM) as its sound, AAC-ELD in real time\n"
    "  --host-mute on|off  (implies --handshake) once armed, hold (on) or release (off) the\n"
    "               host's silence\n"
    "  --app-icon ID=FILE  (implies --handshake; may repeat) once armed, ask for the icon of the\n"
    "               app ID and save the PNG the host answers into FILE\n";

constexpr std::string_view kExitStatus =
    "Exit status: 0 when the connection lasted the S seconds (or --pair ended paired, or every\n"
    "  --send file was saved), 1 when the dial fails, 2 on bad arguments or a --send PATH this\n"
    "  client cannot read, 3 when --pair did not end paired, 4 when the host refused the device or\n"
    "  ended the connection early, 5 when no video frame arrived for --video, --input,\n"
    "  --decode-check, --local-cursor or --backdrop, 6 when the host did not save a --send file\n";

}  // namespace

bool ClientArguments::isOption(std::string_view word) {
  if (std::ranges::find(kValueOptions, word) != kValueOptions.end()) return true;
  if (std::ranges::find(kSwitches, word) != kSwitches.end() || word == "-h") return true;
  // The screen's and the viewer's options, asked of throwaway copies.
  std::string copy(word);
  std::string value = "0";
  char* argv[] = {copy.data(), value.data()};
  int at = 0;
  ClientScreen screen;
  ViewerArguments viewer;
  if (screen.take(2, argv, at)) return true;
  at = 0;
  return viewer.take(2, argv, at).has_value();
}

void ClientArguments::printUsage(std::FILE* out) {
  std::fputs(kUsage.data(), out);
  std::fputs(ClientScreen::usage, out);
  std::fputs("Viewer options:\n", out);
  std::fputs(ViewerArguments::usage, out);
  std::fputs(ScriptCatalog::usage().c_str(), out);
  std::fputs("Sent without a script line:\n", out);
  for (const auto& way : ScriptCatalog::otherwise()) {
    std::fprintf(out, "    %-16s %s\n", std::string(messageTypeName(way.kind)).c_str(), std::string(way.how).c_str());
  }
  std::fputs(kExitStatus.data(), out);
}

std::expected<ClientArguments, UsageError> ClientArguments::parse(int argc, char** argv) {
  // An option where HOST or PORT belongs is named as what it is, not taken for a host.
  for (int i = 1; i < std::min(argc, 3); ++i) {
    const std::string_view word = argv[i];
    if (!word.starts_with("--") && word != "-h") continue;
    if (!isOption(word)) return std::unexpected(UsageError{"unknown option \"" + std::string(word) + "\""});
    return std::unexpected(UsageError{i == 1 ? "HOST and PORT come first, before " + std::string(word)
                                             : "PORT is missing after HOST " + std::string(argv[1])});
  }
  if (argc < 2) return std::unexpected(UsageError{"HOST and PORT are missing"});
  if (argc < 3) return std::unexpected(UsageError{"PORT is missing after HOST " + std::string(argv[1])});
  ClientArguments arguments;
  arguments.host = argv[1];
  if (arguments.host.empty()) return std::unexpected(UsageError{"HOST is empty"});
  if (!parseNumber(argv[2], arguments.port) || arguments.port == 0) {
    return std::unexpected(UsageError{"PORT must be a port number (1-65535), not \"" + std::string(argv[2]) + "\""});
  }
  for (int i = 3; i < argc; ++i) {
    const std::string_view option = argv[i];
    const int at = i;
    if (option == "--handshake") {
      arguments.waitForHello = true;
    } else if (option == "--media") {
      arguments.media = true;
    } else if (option == "--pair") {
      arguments.pair = true;
    } else if (option == "--json") {
      arguments.json = true;
    } else if (option == "--get-file") {
      arguments.getFile = true;
    } else if (option == "--clipboard-lane") {
      arguments.clipboardLane = true;
    } else if (option == "--displays") {
      arguments.displays = true;
    } else if (auto screen = arguments.screen.take(argc, argv, i)) {
      if (!*screen) return std::unexpected(UsageError::badValue(argc, argv, at));
    } else if (auto taken = arguments.viewer.take(argc, argv, i)) {
      if (!*taken) return std::unexpected(UsageError::badValue(argc, argv, at));
      arguments.waitForHello = arguments.waitForHello || arguments.viewer.wanted();
      arguments.media = arguments.media || arguments.viewer.wanted();
    } else if (std::ranges::find(kValueOptions, option) != kValueOptions.end() && option != "--p2p") {
      if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
        return std::unexpected(UsageError::badValue(argc, argv, at));
      }
      const std::string value = argv[++i];
      if (option == "--identity") {
        arguments.identityFolder = value;
      } else if (option == "--receive") {
        arguments.receiveFolder = value;
      } else if (option == "--send") {
        arguments.sendFiles.push_back(value);
      } else if (option == "--session-log") {
        arguments.sessionLog = value;
      } else if (option == "--notifications") {
        const auto colon = value.rfind(':');
        std::uint16_t port = 0;
        if (colon == std::string::npos || colon == 0 || !parseNumber(std::string_view(value).substr(colon + 1), port) ||
            port == 0) {
          return std::unexpected(UsageError{"--notifications takes ADDR:PORT, not \"" + value + "\""});
        }
        arguments.notifications = NetEndpoint{value.substr(0, colon), port};
      } else if (option == "--host-mute") {
        if (value != "on" && value != "off") return std::unexpected(UsageError{"--host-mute takes on or off"});
        arguments.hostMute = value == "on";
        arguments.waitForHello = true;
      } else if (option == "--app-icon") {
        const auto equals = value.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == value.size()) {
          return std::unexpected(UsageError{"--app-icon takes ID=FILE, not \"" + value + "\""});
        }
        arguments.appIcons.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        arguments.waitForHello = true;
      } else if (option == "--camera") {
        arguments.camera = value;
        arguments.waitForHello = true;
        arguments.media = true;
      } else if (option == "--mic") {
        arguments.micFile = value;
        arguments.waitForHello = true;
        arguments.media = true;
      } else if (option == "--audio") {
        arguments.audioFile = value;
        arguments.waitForHello = true;
        arguments.media = true;
      } else if (option == "--name") {
        arguments.name = value;
      } else if (!parseNumber(value, arguments.seconds) || !(arguments.seconds > 0)) {
        return std::unexpected(UsageError{"--seconds takes a number of seconds above 0, not \"" + value + "\""});
      }
    } else if (option == "--p2p") {
      return std::unexpected(UsageError{"--p2p comes first, in place of HOST and PORT"});
    } else if (option.starts_with("-")) {
      return std::unexpected(UsageError{"unknown option \"" + std::string(option) + "\""});
    } else {
      return std::unexpected(UsageError{"unexpected \"" + std::string(option) + "\" after HOST and PORT"});
    }
  }
  if (arguments.pair && (arguments.waitForHello || arguments.media)) {
    return std::unexpected(UsageError{"--pair goes alone: not with --handshake, --media or viewer options"});
  }
  if (arguments.receiveFolder && !arguments.waitForHello) {
    return std::unexpected(UsageError{"--receive needs --handshake"});
  }
  if (arguments.getFile && !arguments.receiveFolder) return std::unexpected(UsageError{"--get-file needs --receive"});
  if (!arguments.sendFiles.empty() && !arguments.waitForHello) {
    return std::unexpected(UsageError{"--send needs --handshake"});
  }
  if (arguments.sessionLog && !arguments.waitForHello) {
    return std::unexpected(UsageError{"--session-log needs --handshake"});
  }
  if (arguments.notifications && !arguments.waitForHello) {
    return std::unexpected(UsageError{"--notifications needs --handshake"});
  }
  if (arguments.clipboardLane && !arguments.waitForHello) {
    return std::unexpected(UsageError{"--clipboard-lane needs --handshake"});
  }
  return arguments;
}

}  // namespace tavrel
