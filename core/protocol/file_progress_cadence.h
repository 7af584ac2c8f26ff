#pragma once

#include <cstdint>

#include "core/protocol/tavrel_constants.h"

namespace tavrel {

// When a file receiver's next progress report is due.
struct FileProgressCadence {
  // Due once `fileStatusProgressInterval` (0.5 s) has passed since the last report (a lastAt
  // later than now never is), or, with byte counting, once `fileStatusProgressBytes` (128 KiB)
  // more have arrived. The byte difference wraps, so a count below the last reported one is
  // due too: the receiver's count went back (a restarted transfer) and the sender must hear it.
  static bool isDue(double now, double lastAt, std::uint64_t received, std::uint64_t lastReported, bool byBytes) {
    if (now - lastAt >= TavrelConstants::fileStatusProgressInterval) return true;
    return byBytes && received - lastReported >= TavrelConstants::fileStatusProgressBytes;
  }

  FileProgressCadence() = delete;
};

}  // namespace tavrel
