#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/executor.h"

namespace tavrel {

class HostSessionService;

// The pairing window and nearby pairing on the host's terminal, until the host has windows:
// while the window is open it prints the pairing code as text and as a QR code with the
// seconds left; a pending nearby pairing prints the phone's name and the six digits and takes
// "a" (Accept) or "d" (Decline) from the input lines it is given. Main actor only.
class TerminalPairingPrompt : public std::enable_shared_from_this<TerminalPairingPrompt> {
 public:
  static std::shared_ptr<TerminalPairingPrompt> make(std::shared_ptr<HostSessionService> service, Executor& mainActor,
                                                     std::FILE* out);
  // Starts the once-a-second look at the session's pairing state.
  void start();
  void stop();
  // One line typed on standard input (without its newline).
  void answer(std::string_view line);
  // What the terminal shows for the current state; empty when there is nothing to show.
  std::string render() const;
  // The QR code of `text` drawn with half-block characters, two modules rows per line.
  static std::optional<std::string> qrText(const std::string& text);

  TerminalPairingPrompt(std::shared_ptr<HostSessionService> service, Executor& mainActor, std::FILE* out)
      : service_(std::move(service)), mainActor_(mainActor), out_(out) {}

 private:
  void tick();

  std::weak_ptr<HostSessionService> service_;
  Executor& mainActor_;
  std::FILE* out_;
  std::optional<TimerHandle> timer_;
  std::string lastShown_;
};

}  // namespace tavrel
