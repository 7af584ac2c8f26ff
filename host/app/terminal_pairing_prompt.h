#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/executor.h"
#include "base/tracked.h"

namespace tavrel {

class HostSessionService;

// The pairing window and nearby pairing on the host's terminal, until the host has windows:
// while the window is open it prints the pairing code as text and as a QR code with the
// seconds left; a pending nearby pairing prints the phone's name and the six digits and takes
// "a" (Accept) or "d" (Decline) from the input lines it is given; "p" opens the window, as a
// window's Show Pairing Code would. Once the host listens it says how to reach it with the
// reference client, and while nothing is paired, how to open the window. Main actor only.
class TerminalPairingPrompt : public std::enable_shared_from_this<TerminalPairingPrompt> {
 public:
  // What the terminal's lines need to name the exact command a person runs.
  struct Guide {
    std::string clientProgram = "tavrel-client";
    std::string hostAddress = "127.0.0.1";
    // Lines typed on the terminal reach answer(); without it only --pair opens the window.
    bool readsKeys = false;
    // Set when no pairing code can come (no relay): said in its place instead of waiting for it.
    std::optional<std::string> noPairingCode;
  };

  static std::shared_ptr<TerminalPairingPrompt> make(std::shared_ptr<HostSessionService> service, Executor& mainActor,
                                                     std::FILE* out, Guide guide);
  static std::shared_ptr<TerminalPairingPrompt> make(std::shared_ptr<HostSessionService> service, Executor& mainActor,
                                                     std::FILE* out) {
    return make(std::move(service), mainActor, out, Guide{});
  }
  // Starts the once-a-second look at the session's pairing state.
  void start();
  void stop();
  // One line typed on standard input (without its newline).
  void answer(std::string_view line);
  // The control listener took `port`.
  void listening(std::uint16_t port);
  // The reference client's command line for this host, with `options` after the address.
  std::string clientCommand(std::string_view options) const;
  // What the terminal shows for the current state; empty when there is nothing to show.
  std::string render() const;
  // The QR code of `text` drawn with half-block characters, two modules rows per line.
  static std::optional<std::string> qrText(const std::string& text);

  TerminalPairingPrompt(std::shared_ptr<HostSessionService> service, Executor& mainActor, std::FILE* out, Guide guide)
      : service_(std::move(service)), mainActor_(mainActor), out_(out), guide_(std::move(guide)) {}

 private:
  void tick();
  void print(const std::string& text);
  std::string howToPair() const;
  void statusChanged();
  void trustedPhonesChanged();

  std::weak_ptr<HostSessionService> service_;
  Executor& mainActor_;
  std::FILE* out_;
  Guide guide_;
  std::optional<TimerHandle> timer_;
  std::string lastShown_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
  std::size_t trustedCount_ = 0;
  TrackedObservation statusObservation_;
  TrackedObservation trustedObservation_;
};

}  // namespace tavrel
