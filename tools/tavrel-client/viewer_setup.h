#pragma once

#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "core/protocol/tavrel_message.h"
#include "tools/tavrel-client/client_report.h"
#include "tools/tavrel-client/client_viewer.h"
#include "tools/tavrel-client/input_script.h"

namespace tavrel {

// The reference client's viewer options as given on the command line.
struct ViewerArguments {
  static constexpr const char* usage =
      "  --video FILE write the host's screen to FILE as an HEVC elementary stream; \"-\" writes\n"
      "               it to standard output, and the program's lines go to standard error\n"
      "               (tavrel-client HOST PORT --video - | ffplay -f hevc -)\n"
      "  --input SCRIPT  once video flows, send what SCRIPT says (\"-\": standard input), one\n"
      "               command a line: input, requests for the screen, displays, apps, menus,\n"
      "               sound and files, waits, and awaits of the host's answers (the commands\n"
      "               follow below). A text line holds the lines after it until the host can\n"
      "               have typed it\n"
      "  --decode-check  decode the video and print a line per picture with its size and\n"
      "               the colour at its centre, or at each --pixel X,Y given (in pixels, or\n"
      "               in percent of the picture as in --pixel 25%,75%)\n"
      "  --local-cursor  once video flows, ask to draw the pointer here (setLocalCursor) and\n"
      "               print the pointer's shapes, state and places the host sends:\n"
      "               \"cursor shape id=HEX hotspot=X,Y size=WxH scale=S png=BYTES\", ...\n"
      "  --backdrop FILE  once video flows, ask for a backdrop still, save the first one into\n"
      "               FILE, confirm it and print \"backdrop still gen=N WxH px display=WxH jpeg\n"
      "               bytes=N\"\n"
      "  Each of these implies --handshake and --media.\n";

  std::optional<std::string> video;
  std::optional<std::string> input;
  bool decodeCheck = false;
  std::vector<ClientViewer::Point> probes;
  bool localCursor = false;
  std::optional<std::string> backdrop;

  // Takes the option at argv[i] (and its value, advancing i): none when it is not a viewer
  // option, false when its value is missing or malformed.
  std::optional<bool> take(int argc, char** argv, int& i);
  bool wanted() const { return video || input || decodeCheck || localCursor || backdrop; }
};

// What the options ask for, made ready before the client dials: the stream opened, the
// script read and parsed.
class ViewerSetup {
 public:
  // A script that does not parse, or a stream that cannot be opened, is an error for people.
  static std::expected<ViewerSetup, std::string> prepare(const ViewerArguments& arguments);

  // Null when no viewer option was given. `send` carries a message to the host (key-frame
  // asks, scripted input); it and `onVideoOutputFailed` run on `events`. What the viewer
  // reports goes to `report`, which outlives the viewer.
  std::shared_ptr<ClientViewer> makeViewer(Executor& events, QueueFactory& decoderQueues,
                                           std::function<void(const TavrelMessage&)> send,
                                           std::function<void()> onVideoOutputFailed, ClientReport& report) const;

 private:
  bool wanted_ = false;
  std::shared_ptr<std::FILE> video_;
  std::optional<InputScript> input_;
  bool decode_ = false;
  std::vector<ClientViewer::Point> probes_;
  bool localCursor_ = false;
  std::optional<std::string> backdrop_;
};

}  // namespace tavrel
