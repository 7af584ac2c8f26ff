#include "tools/tavrel-client/script_catalog.h"

#include <algorithm>

#include "tools/tavrel-client/script_input_commands.h"
#include "tools/tavrel-client/script_request_commands.h"

namespace tavrel {
namespace {

using T = TavrelMessageType;
using I = ScriptInputCommands;
using R = ScriptRequestCommands;

constexpr std::string_view kInput = "Pointer, keys, text and the clipboard";
constexpr std::string_view kScreen = "The screen";
constexpr std::string_view kDisplays = "Displays and desks";
constexpr std::string_view kApps = "Apps, windows and menus";
constexpr std::string_view kMedia = "Sound, microphone and camera";
constexpr std::string_view kDevice = "Files, logs and this device";
constexpr std::string_view kPace = "The script's pace";

const std::vector<ScriptCommand> kCommands = {
    {"move", "X Y", kInput, "the pointer to X,Y (points of the viewed display); a drag while the button is down",
     "move 10 20", {T::pointerEvent}, &I::move},
    {"click", "[left|right]", kInput, "a click where the pointer was moved (at the host's pointer before any move)",
     "click right", {T::pointerEvent}, &I::click},
    {"down", "", kInput, "press the left button where the pointer is", "down", {T::pointerEvent}, &I::down},
    {"up", "", kInput, "release it", "up", {T::pointerEvent}, &I::up},
    {"move-by", "DX DY [BUTTONS [CLICKS [PRESSURE]]]", kInput,
     "a trackpad's relative move, buttons held as bits (1 left, 2 right)", "move-by 5 -3 1 1 0.5",
     {T::pointerRelative}, &I::moveBy},
    {"scroll", "DX DY", kInput, "one wheel gesture by DX,DY points where the pointer is", "scroll 0 -120",
     {T::scrollEvent}, &I::scroll},
    {"magnify", "M", kInput, "one pinch that zooms by M (0.1: ten percent larger)", "magnify 0.25",
     {T::gestureEvent}, &I::magnify},
    {"key", "NAME", kInput,
     "a key with modifiers joined by + (return, tab, f5, ctrl+c, shift+alt+left); ctrl is this computer's Ctrl",
     "key ctrl+c", {T::keyEvent, T::hidKeyEvent}, &I::key},
    {"workspace", "left|right", kInput, "the workspace beside the current one", "workspace left", {T::keyEvent},
     &I::workspace},
    {"media-key", "NAME", kInput,
     "volume-up, volume-down, mute, play, next, previous, brightness-up, brightness-down, ...",
     "media-key mute", {T::mediaKeyEvent}, &I::mediaKey},
    {"text", "\"...\"", kInput,
     "typed as keys (\\\" \\\\ \\n \\t inside); later lines wait until the host can have typed it",
     "text \"Hello\"", {T::typeText}, &I::text},
    {"paste", "\"...\"", kInput, "pasted where the text cursor is", "paste \"Hello\"", {T::pasteText}, &I::paste},
    {"paste-image", "FILE", kInput,
     "the image in FILE (PNG or JPEG; a relative path lies beside the script) pasted where the text cursor is",
     "paste-image photo.png", {T::pasteImage}, &I::pasteImage},
    {"clipboard", "\"...\"", kInput, "this device's clipboard, copied to this computer's", "clipboard \"Hello\"",
     {T::clipboardText}, &I::clipboard},

    {"select-display", "DISPLAY-ID", kScreen, "view that display (the ids of the displays list)",
     "select-display 1", {T::selectDisplay}, &R::selectDisplay},
    {"viewport-mode", "peep|workstation", kScreen, "how the phone shows a larger screen", "viewport-mode peep",
     {T::viewportMode}, &R::viewportMode},
    {"viewport", "X Y [moved|ended|coasting]", kScreen, "where the phone's view of the screen lies",
     "viewport 100 50 ended", {T::viewportUpdate}, &R::viewport},
    {"viewport-state", "X Y W H VW VH [settled|navigating]", kScreen, "the part captured and the part visible",
     "viewport-state 0 0 1280 800 640 400", {T::viewportState}, &R::viewportState},
    {"viewer", "on|off", kScreen, "whether the phone shows the screen now", "viewer off", {T::viewerState},
     &R::viewer},
    {"stop-stream", "[\"REASON\"]", kScreen, "stop the video", "stop-stream \"done\"", {T::stopStream},
     &R::stopStream},
    {"key-frame", "", kScreen, "ask for a whole picture", "key-frame", {T::requestKeyframe}, &R::keyFrame},
    {"backdrop", "", kScreen, "ask for a still of the display", "backdrop", {T::requestBackdrop}, &R::backdrop},
    {"receiver-report", "FRAMES LOST BYTES MS", kScreen, "what the phone received in the last MS milliseconds",
     "receiver-report 60 1 500000 1000", {T::receiverReport}, &R::receiverReport},
    {"data-saver", "on|off", kScreen, "smaller video and clipboard", "data-saver on", {T::setDataSaver},
     &R::dataSaver},
    {"link-probe", "on|off", kScreen, "the host's probes of the link", "link-probe on", {T::setLinkProbe},
     &R::linkProbe},
    {"local-cursor", "on|off", kScreen, "draw the pointer on the phone", "local-cursor on", {T::setLocalCursor},
     &R::localCursor},
    {"cursor-shape", "ID", kScreen, "the image of a pointer shape (its hexadecimal id)", "cursor-shape 1f",
     {T::requestCursorShape}, &R::cursorShape},
    {"hide-screen", "on|off", kScreen, "hold Hide Screen while this device is connected, or let it go",
     "hide-screen on", {T::setCurtain}, &R::hideScreen},
    {"wake-display", "", kScreen, "wake this computer's sleeping display", "wake-display", {T::requestDisplayWake},
     &R::wakeDisplay},
    {"fit", "W H|off", kScreen, "Fill the Screen at W x H pixels, or off again", "fit 1179 2556",
     {T::fitScreenRequest}, &R::fit},

    {"add-display", "NUMBER W H SCALE [X Y] [use]", kDisplays,
     "a display of W x H points (NUMBER 0: the host numbers it) at X,Y; use: view it as this device's own",
     "add-display 0 1280 800 2", {T::addDisplay}, &R::addDisplay},
    {"reshape-display", "NUMBER W H", kDisplays, "a new size for an added display", "reshape-display 1 1024 768",
     {T::reshapeDisplay}, &R::reshapeDisplay},
    {"remove-display", "NUMBER", kDisplays, "remove an added display (the number the displays list shows)",
     "remove-display 1", {T::removeDisplay}, &R::removeDisplay},
    {"arrange", "DISPLAY-ID X Y [DISPLAY-ID X Y]... [main DISPLAY-ID]", kDisplays,
     "place displays of the arrangement (ids of the displays list)", "arrange 2 1280 0 main 1",
     {T::arrangeDisplays}, &R::arrange},
    {"open-desk", "DESK DISPLAY-ID W H SCALE [peep|workstation]", kDisplays,
     "a desk: a window of W x H points showing a display", "open-desk 1 1 800 600 2", {T::openDesk},
     &R::openDesk},
    {"close-desk", "DESK", kDisplays, "close a desk", "close-desk 1", {T::closeDesk}, &R::closeDesk},
    {"desk", "DESK COMMAND...", kDisplays, "a command for one desk (pointer, scroll, viewport, fit, ...)",
     "desk 1 move 10 20", {T::deskScoped}, &R::desk},

    {"activate-app", "BUNDLE [launch]", kApps, "bring the app to the front, starting it with launch",
     "activate-app org.gnome.TextEditor launch", {T::activateApp}, &R::activateApp},
    {"app-icon", "BUNDLE", kApps, "the app's icon", "app-icon org.gnome.TextEditor", {T::requestAppIcon},
     &R::appIcon},
    {"installed-apps", "", kApps, "the list of installed apps", "installed-apps", {T::requestInstalledApps},
     &R::installedApps},
    {"app-action", "hide|quit|windows BUNDLE", kApps, "hide or quit an app, or show its windows",
     "app-action quit org.gnome.TextEditor", {T::appAction}, &R::appAction},
    {"window-action", "ACTION [BUNDLE [DISPLAY-ID]]", kApps,
     "close, minimize, zoom, full-screen, left, right, ..., move-to-display the front window",
     "window-action minimize", {T::windowAction}, &R::windowAction},
    {"menu-bar", "BUNDLE", kApps, "the app's menus, printed one item a line with its path", "menu-bar MenuTest",
     {T::requestMenuBar}, &R::menuBar},
    {"menu-press", "BUNDLE PATH \"TITLE\"...", kApps, "choose the item at PATH, one title a level",
     "menu-press MenuTest 1.0 \"File\" \"New Note\"", {T::pressMenuItem}, &R::menuPress},
    {"context-menus", "on|off", kApps, "mirror the menus a right click opens", "context-menus on",
     {T::setContextMenus}, &R::contextMenus},
    {"context-press", "PATH \"TITLE\"...", kApps, "choose an item of the context menu shown last",
     "context-press 1 \"Open in New Tab\"", {T::pressContextMenuItem}, &R::contextPress},
    {"context-dismiss", "", kApps, "close the context menu shown last", "context-dismiss", {T::dismissContextMenu},
     &R::contextDismiss},

    {"sound", "on|off", kMedia, "this computer's sound to the device (--audio writes it)", "sound on", {T::setAudio},
     &R::sound},
    {"mic", "on|off", kMedia, "the device's microphone for this computer (--mic sends its sound)", "mic on",
     {T::setMic}, &R::mic},
    {"camera", "on|off [restore]", kMedia,
     "the device's camera for this computer (--camera sends pictures); restore: not at the user's touch",
     "camera on restore", {T::setCamera}, &R::camera},
    {"host-mute", "on|off", kMedia, "hold this computer silent while connected, or let go", "host-mute on",
     {T::setHostMute}, &R::hostMute},

    {"get-file", "", kDevice, "the files selected on this computer (with --receive)", "get-file",
     {T::requestSelectedFiles}, &R::getFile},
    {"diagnostics-log", "", kDevice, "this computer's diagnostics log (with --receive)", "diagnostics-log",
     {T::requestDiagnosticsLog}, &R::diagnosticsLog},
    {"push-token", "TOKEN [production]", kDevice, "where notifications are pushed (\"\" retires it)",
     "push-token 0a1b2c", {T::clientPushToken}, &R::pushToken},
    {"host-identity", "\"NAME\" [KIND]", kDevice,
     "the name this device shows for the host, and its kind of computer (0 automatic, 1-5)",
     "host-identity \"Office\" 0", {T::setHostIdentity}, &R::hostIdentity},
    {"ping", "", kDevice, "a heartbeat of the device's own", "ping", {T::ping}, &R::ping},

    {"wait", "MS", kPace, "pause for MS milliseconds", "wait 500", {}, &R::wait},
    {"await", "KIND [SECONDS]", kPace,
     "hold later lines until the host sends KIND (displayAnswer, hostContextMenu, ...) after the line before, "
     "or until a picture of a size is decoded (await picture 1180x2556); end the script after SECONDS (30)",
     "await displayAnswer 10", {}, &R::await},
};

const std::vector<ClientSentOtherwise> kOtherwise = {
    {T::clientCaps, "on connecting (--name, --screen, --scale, --displays and the features asked for)"},
    {T::pong, "the answer to the host's heartbeat"},
    {T::lanSessionAck, "--handshake: confirms the LAN session"},
    {T::udpPort, "--media (and every viewer option): the port of the media socket"},
    {T::pairingHello, "--pair"},
    {T::pairingConfirm, "--pair, once the codes are confirmed"},
    {T::requestKeyframe, "on a gap in the video, and when the video starts"},
    {T::backdropApplied, "after each still that came (--backdrop, backdrop)"},
    {T::fileLaneRequest, "--receive, --send, --session-log, --clipboard-lane"},
    {T::fileOffer, "--send PATH, --session-log PATH"},
    {T::fileChunk, "--send PATH, --session-log PATH"},
    {T::fileEnd, "--send PATH, --session-log PATH"},
    {T::fileStatus, "--receive: the answer to each file the host sends"},
    {T::micFormat, "--mic FILE.wav"},
    {T::micBundle, "--mic FILE.wav"},
    {T::cameraFrame, "--camera COLOUR"},
};

}  // namespace

const std::vector<ScriptCommand>& ScriptCatalog::commands() { return kCommands; }

const std::vector<ClientSentOtherwise>& ScriptCatalog::otherwise() { return kOtherwise; }

const ScriptCommand* ScriptCatalog::find(std::string_view name) {
  const auto found = std::ranges::find(kCommands, name, &ScriptCommand::name);
  return found == kCommands.end() ? nullptr : &*found;
}

std::string ScriptCatalog::usage() {
  std::string out = "Input script commands (--input), one a line, by group:\n";
  std::vector<std::string_view> groups;
  for (const auto& command : kCommands) {
    if (std::ranges::find(groups, command.group) == groups.end()) groups.push_back(command.group);
  }
  for (const auto group : groups) {
    out += "  " + std::string(group) + ":\n";
    for (const auto& command : kCommands) {
      if (command.group != group) continue;
      std::string head = "    " + std::string(command.name);
      if (!command.arguments.empty()) head += " " + std::string(command.arguments);
      // The summary beside a short head, under a long one, wrapped at the width of a terminal.
      constexpr std::size_t column = 34;
      constexpr std::size_t width = 98;
      out += head.size() < column ? head + std::string(column - head.size(), ' ')
                                  : head + "\n" + std::string(column, ' ');
      std::size_t used = column;
      std::string_view rest = command.summary;
      while (!rest.empty()) {
        const auto space = rest.find(' ');
        const std::string_view word = rest.substr(0, space);
        if (used > column && used + 1 + word.size() > width) {
          out += "\n" + std::string(column, ' ');
          used = column;
        } else if (used > column) {
          out += ' ';
          ++used;
        }
        out += word;
        used += word.size();
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      }
      out += "\n";
    }
  }
  out += "  Blank lines and lines starting with # are skipped.\n";
  return out;
}

}  // namespace tavrel
