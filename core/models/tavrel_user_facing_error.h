#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

// Turns a failure or status text of any origin (system errors, close reasons, status lines)
// into one short sentence a user can act on, and holds the fixed sentences the host sends a
// client when it cannot serve it. The sentences keep their typographic characters.
struct TavrelUserFacingError {
  static constexpr std::string_view macNoScreenLidClosed =
      "Its lid is closed and no display is connected. Open the lid or connect a display, then try again.";
  static constexpr std::string_view macNoScreen = "No display is connected to it. Connect a display, then try again.";
  static constexpr std::string_view macDisconnectedThisDevice = "Someone at the computer disconnected this device.";
  static constexpr std::string_view macWentToSleep =
      "It went to sleep. On its Wi\u2011Fi, Try Again wakes it; from away it stays asleep until someone wakes it at "
      "the computer.";
  static constexpr std::string_view macScreenRecordingOff =
      "Tavrel on this computer can\u2019t record its screen right now. At the computer, open Tavrel\u2019s Add a "
      "Device window and follow its Screen step, then open Tavrel again.";
  static constexpr std::string_view macCaptureKeepsFailing =
      "This computer couldn\u2019t start sharing its screen. Try again in a moment \u2014 if it keeps happening, "
      "quit Tavrel on the computer and open it again.";

  // Never fails. A text that is already a sentence for people passes through, trimmed.
  static std::string message(std::string_view text, std::optional<std::string_view> macName = std::nullopt);

  TavrelUserFacingError() = delete;
};

}  // namespace tavrel
