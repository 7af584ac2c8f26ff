#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "core/protocol/tavrel_message.h"

namespace tavrel {

// Why a script was refused: the line (from 1) and what is wrong with it.
struct InputScriptError {
  int line = 0;
  std::string message;

  // "line 3: unknown command \"jump\"".
  std::string description() const;
  bool operator==(const InputScriptError&) const = default;
};

// A small script of what a phone sends, one command a line, turned into its messages: pointer,
// keys, text and the clipboard; the screen, displays and desks; apps, windows and menus; sound,
// microphone and camera; files and this device. ScriptCatalog lists every command with its
// arguments (and `tavrel-client --help` prints them by group). For example:
//
//   move X Y          pointer to (X, Y), display points of the viewed display; a drag while
//                     the button is down
//   text "..."        typed text; \" \\ \n \t inside the quotes
//   wait MS           a pause of MS milliseconds
//   await KIND [S]    hold the later lines until the host sends KIND
//   await picture WxH [S]  hold them until a picture of that size is decoded
//
// Blank lines and lines starting with '#' are skipped. Parsing is strict: an unknown command,
// a missing, extra or malformed argument, a position outside 0..1000000, text that is not
// UTF-8, a button pressed twice or released unpressed, or a script that ends with the button
// held is an error.
struct InputScript {
  // What the runner does in turn: send messages, pause, or wait for the host.
  struct Step {
    std::vector<TavrelMessage> messages;
    // A pause when `messages` is empty; how long to wait at most for `awaited`.
    std::int64_t waitMillis = 0;
    int line = 0;
    // Hold until the host sends a message of this kind (after the step before was sent).
    std::optional<TavrelMessageType> awaited;
    // Hold until a picture of this size is decoded (after the step before was sent).
    struct PictureSize {
      int width = 0;
      int height = 0;
      bool operator==(const PictureSize&) const = default;
      auto operator<=>(const PictureSize&) const = default;
    };
    std::optional<PictureSize> awaitedPicture;
    // The messages name the context menu the host showed last: their token is filled in when
    // they are sent.
    bool latestContextMenu = false;
    bool operator==(const Step&) const = default;
  };

  static constexpr double maxCoordinate = 1'000'000;
  static constexpr std::int64_t maxWaitMillis = 600'000;
  static constexpr std::int64_t defaultAwaitMillis = 30'000;

  // Reads a file a line names (an image to paste); the error is a sentence for people.
  using ReadFile = std::function<std::expected<Bytes, std::string>(const std::filesystem::path&)>;

  static std::expected<InputScript, InputScriptError> parse(std::string_view text);
  static std::expected<InputScript, InputScriptError> parse(std::string_view text, const ReadFile& readFile);
  // The file's bytes, or why they cannot be read.
  static std::expected<Bytes, std::string> readWholeFile(const std::filesystem::path& file);

  std::vector<Step> steps;
  bool operator==(const InputScript&) const = default;
};

}  // namespace tavrel
