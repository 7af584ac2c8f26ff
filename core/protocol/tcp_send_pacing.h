#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/cancellation_token.h"
#include "base/executor.h"
#include "base/first_answer.h"

namespace tavrel {

// Waits, without holding a thread, until a TCP connection has passed enough of its queued
// bytes on, or gives up. The LAN transport asks before each further file message, with
// `fileControlUnacknowledgedBytesCap` on the control connection and
// `fileLaneUnacknowledgedBytesCap` on a file lane, for at most `fileTransferStallTimeout`.
//
// Polling follows the measured drain rate: about when the excess should be gone at the rate
// seen between the last two polls, never sooner than 1 ms nor later than 20 ms; every 2 ms
// while nothing drains.
struct TCPSendPacing {
  // The connection's bytes accepted from the sender and not yet passed on, or nothing when
  // the connection has no such figure (closed, not TCP). Called on the pacing queue only.
  using UnacknowledgedBytesSource = std::function<std::optional<std::int64_t>()>;

  // One earlier poll: when it ran (monotonic seconds) and what it read.
  struct DrainSample {
    double time = 0;
    std::int64_t bytes = 0;
    bool operator==(const DrainSample&) const = default;
  };

  static constexpr double minPollDelay = 0.001;
  static constexpr double maxPollDelay = 0.02;
  static constexpr double stalledPollDelay = 0.002;
  static constexpr double minRateInterval = 0.0005;

  // The figure of an open TCP socket (see platform/net/tcp_socket_metrics.h), or nothing.
  static std::optional<std::int64_t> unacknowledgedBytes(int fd);
  // A source reading that figure from `fd`; the socket must stay open while a wait uses it.
  static UnacknowledgedBytesSource socketSource(int fd);

  // True once the figure is at or below `limit`; false once `timeout` seconds (monotonic) have
  // passed, when the figure cannot be read, or when `cancel` fires. Answered exactly once.
  // Polls run on `queue`, the first at once; if the queue goes away first the answer is false.
  static FirstAnswer<bool> waitForRoom(std::int64_t limit, UnacknowledgedBytesSource source, Executor& queue,
                                       double timeout, const CancellationToken& cancel = {});

  // The delay before the poll after one that read `bytes` (still above `limit`) at `now`.
  static double nextPollDelay(std::int64_t bytes, std::int64_t limit, double now,
                              const std::optional<DrainSample>& previous);

  TCPSendPacing() = delete;
};

}  // namespace tavrel
