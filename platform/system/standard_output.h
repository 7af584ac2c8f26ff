#pragma once

#include <cstdio>
#include <expected>
#include <string>

namespace tavrel {

// For a program that writes a binary stream to its standard output (a video stream piped
// into a player) while its text lines must not mix with it.
struct StandardOutput {
  // Moves the original standard output under a new stream the caller writes the data to,
  // and points descriptor 1 (and so `stdout` and printf) at standard error. Call once,
  // before anything else writes to standard output. The error is the system's text.
  static std::expected<std::FILE*, std::string> divertForData();

  // A reader that went away (the player was closed) makes writes fail with an error instead
  // of ending the process with SIGPIPE.
  static void ignoreBrokenPipes();

  StandardOutput() = delete;
};

}  // namespace tavrel
