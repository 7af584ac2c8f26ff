#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel {

// How one run of the reference client went, and what it tells the person and the exit
// status: it ends non-zero on every failure, with the host's refusal where the protocol
// carries one and what the client can tell otherwise.
struct RunVerdict {
  // What the run saw.
  struct Facts {
    double secondsAsked = 10;
    bool connected = false;
    // The asked time ran out with the connection still up (the client closed it then).
    bool lastedTheTime = false;
    std::string closeReason;
    // The video's reader went away (the player was closed): the person ended the run.
    bool videoOutputClosed = false;
    bool pairingAsked = false;
    bool paired = false;
    // The pairing's last word: "paired with NAME" or "refused: ..." (none when the host
    // closed without one).
    std::optional<std::string> pairingFinished;
    // The device side of the LAN handshake ran, and whether the host accepted the session.
    bool handshake = false;
    bool armed = false;
    bool identityKept = false;  // --identity
    bool videoWanted = false;
    std::int64_t videoFrames = 0;
    // --send: files to send were given; whether every one was saved, once all were answered.
    bool sendAsked = false;
    std::optional<bool> sendsSaved;
  };

  static constexpr int ok = 0;
  static constexpr int unreachable = 1;
  static constexpr int notPaired = 3;
  static constexpr int endedByHost = 4;
  static constexpr int noVideo = 5;
  static constexpr int notSent = 6;

  int exitStatus = ok;
  // For standard error, one sentence a line.
  std::vector<std::string> lines;

  static RunVerdict judge(const Facts& facts, const std::string& hostAndPort);
};

}  // namespace tavrel
