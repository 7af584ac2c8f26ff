#include "core/protocol/tcp_send_pacing.h"

#include <algorithm>
#include <memory>

#include "platform/net/tcp_socket_metrics.h"

namespace tavrel {
namespace {

struct PacingWait {
  PacingWait(std::int64_t limit, TCPSendPacing::UnacknowledgedBytesSource source, Executor& queue, double deadline,
             FirstAnswer<bool>::Producer answer)
      : limit(limit), source(std::move(source)), queue(queue), deadline(deadline), answer(std::move(answer)) {}

  const std::int64_t limit;
  const TCPSendPacing::UnacknowledgedBytesSource source;
  Executor& queue;  // alive while its tasks run, and only they touch it
  const double deadline;
  // Held by the pending poll only: should the queue drop it unrun, the answer falls back to
  // false instead of being left open.
  const FirstAnswer<bool>::Producer answer;
};

void poll(std::shared_ptr<PacingWait> wait, std::optional<TCPSendPacing::DrainSample> previous) {
  if (wait->answer.isSettled()) return;  // cancelled meanwhile
  const std::optional<std::int64_t> bytes = wait->source ? wait->source() : std::nullopt;
  if (!bytes) {
    wait->answer.settle(false);
    return;
  }
  if (*bytes <= wait->limit) {
    wait->answer.settle(true);
    return;
  }
  const double now = wait->queue.clock().monotonicNow();
  if (now >= wait->deadline) {
    wait->answer.settle(false);
    return;
  }
  const double delay = TCPSendPacing::nextPollDelay(*bytes, wait->limit, now, previous);
  Executor& queue = wait->queue;
  queue.postAfter(delay, [wait = std::move(wait), sample = TCPSendPacing::DrainSample{now, *bytes}]() mutable {
    poll(std::move(wait), sample);
  });
}

}  // namespace

std::optional<std::int64_t> TCPSendPacing::unacknowledgedBytes(int fd) { return unsentBytes(fd); }

TCPSendPacing::UnacknowledgedBytesSource TCPSendPacing::socketSource(int fd) {
  return [fd] { return unsentBytes(fd); };
}

FirstAnswer<bool> TCPSendPacing::waitForRoom(std::int64_t limit, UnacknowledgedBytesSource source, Executor& queue,
                                             double timeout, const CancellationToken& cancel) {
  FirstAnswer<bool> answer(false);
  answer.settleOnCancel(cancel, false);
  const double deadline = queue.clock().monotonicNow() + detail::clampDelay(timeout);
  auto wait = std::make_shared<PacingWait>(limit, std::move(source), queue, deadline, answer.producer());
  queue.post([wait = std::move(wait)]() mutable { poll(std::move(wait), std::nullopt); });
  return answer;
}

double TCPSendPacing::nextPollDelay(std::int64_t bytes, std::int64_t limit, double now,
                                    const std::optional<DrainSample>& previous) {
  double delay = stalledPollDelay;
  if (previous && bytes < previous->bytes) {
    const double rate =
        static_cast<double>(previous->bytes - bytes) / std::max(minRateInterval, now - previous->time);
    delay = static_cast<double>(bytes - limit) / rate;
  }
  return std::clamp(delay, minPollDelay, maxPollDelay);
}

}  // namespace tavrel
