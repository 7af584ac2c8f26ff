#include "core/protocol/file_send_acknowledgements.h"

#include <algorithm>
#include <vector>

#include "base/check.h"

namespace tavrel {

std::shared_ptr<FileSendAcknowledgements> FileSendAcknowledgements::make(Executor& main) {
  return std::shared_ptr<FileSendAcknowledgements>(new FileSendAcknowledgements(main));
}

FileSendAcknowledgements::~FileSendAcknowledgements() {
  // Waits still pending answer false through their dropped producers; their timers go now.
  for (auto& [transfer, entry] : entries_) {
    for (auto& [id, waiter] : entry.waiters) waiter.deadline.cancel();
  }
}

bool FileSendAcknowledgements::hasRoom(std::uint64_t received, std::uint64_t window, std::uint64_t through) {
  // received + window ≥ through, without wrapping.
  return window >= through || received >= through - window;
}

void FileSendAcknowledgements::resolve(Waiter& waiter, bool value) {
  waiter.deadline.cancel();
  waiter.cancelled.reset();
  waiter.answer.settle(value);
}

void FileSendAcknowledgements::begin(const Uuid& transfer) {
  requireOn(main_);
  Entry fresh;
  auto [it, inserted] = entries_.try_emplace(transfer);
  if (inserted) return;
  std::swap(it->second, fresh);
  for (auto& [id, waiter] : fresh.waiters) resolve(waiter, false);
}

void FileSendAcknowledgements::note(const Uuid& transfer, FileTransferState state, std::uint64_t bytesReceived) {
  requireOn(main_);
  auto it = entries_.find(transfer);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  switch (state) {
    case FileTransferState::receiving:
    case FileTransferState::completed:
      entry.received = std::max(entry.received, std::min(bytesReceived, entry.sent));
      break;
    case FileTransferState::rejected:
    case FileTransferState::failed:
      entry.dead = true;
      break;
    case FileTransferState::accepted:
      return;
  }
  std::vector<Waiter> resolved;
  for (auto w = entry.waiters.begin(); w != entry.waiters.end();) {
    if (entry.dead || hasRoom(entry.received, w->second.window, w->second.through)) {
      resolved.push_back(std::move(w->second));
      w = entry.waiters.erase(w);
    } else {
      ++w;
    }
  }
  const bool alive = !entry.dead;
  for (auto& waiter : resolved) resolve(waiter, alive);
}

void FileSendAcknowledgements::end(const Uuid& transfer) {
  requireOn(main_);
  auto it = entries_.find(transfer);
  if (it == entries_.end()) return;
  Entry entry = std::move(it->second);
  entries_.erase(it);
  for (auto& [id, waiter] : entry.waiters) resolve(waiter, false);
}

void FileSendAcknowledgements::endAll() {
  std::vector<Uuid> transfers;
  transfers.reserve(entries_.size());
  for (const auto& [transfer, entry] : entries_) transfers.push_back(transfer);
  for (const auto& transfer : transfers) end(transfer);
}

FirstAnswer<bool> FileSendAcknowledgements::waitForRoom(const Uuid& transfer, std::uint64_t through,
                                                        std::uint64_t window, double timeout,
                                                        const CancellationToken& cancel) {
  // Should the tracker be gone before the wait is registered, the sender stops.
  FirstAnswer<bool> answer(false);
  answer.settleOnCancel(cancel, false);
  if (main_.isCurrent()) {
    registerWait(transfer, through, window, timeout, cancel, answer.producer());
  } else {
    main_.post([weak = weak_from_this(), transfer, through, window, timeout, cancel,
                producer = answer.producer()]() mutable {
      if (auto self = weak.lock()) self->registerWait(transfer, through, window, timeout, cancel, std::move(producer));
    });
  }
  return answer;
}

void FileSendAcknowledgements::registerWait(const Uuid& transfer, std::uint64_t through, std::uint64_t window,
                                            double timeout, const CancellationToken& cancel,
                                            FirstAnswer<bool>::Producer answer) {
  auto it = entries_.find(transfer);
  if (it == entries_.end()) {
    answer.settle(true);
    return;
  }
  Entry& entry = it->second;
  entry.sent = std::max(entry.sent, through);
  if (entry.dead) {
    answer.settle(false);
    return;
  }
  if (hasRoom(entry.received, window, through)) {
    answer.settle(true);
    return;
  }
  if (answer.isSettled()) return;  // cancelled before it got here

  const std::uint64_t id = nextWaiterID_++;
  Waiter waiter{through, window, std::move(answer), {}, {}};
  waiter.deadline = main_.postAfter(timeout, [weak = weak_from_this(), transfer, id] {
    if (auto self = weak.lock()) self->withdraw(transfer, id);
  });
  // The answer itself settles on the cancelling thread; the waiter leaves its entry on main.
  waiter.cancelled = cancel.onCancel([weak = weak_from_this(), main = main_.weak(), transfer, id] {
    main.post([weak, transfer, id] {
      if (auto self = weak.lock()) self->withdraw(transfer, id);
    });
  });
  entry.waiters.emplace(id, std::move(waiter));
}

void FileSendAcknowledgements::withdraw(const Uuid& transfer, std::uint64_t waiterID) {
  auto it = entries_.find(transfer);
  if (it == entries_.end()) return;
  auto w = it->second.waiters.find(waiterID);
  if (w == it->second.waiters.end()) return;
  Waiter waiter = std::move(w->second);
  it->second.waiters.erase(w);
  resolve(waiter, false);
}

bool FileSendAcknowledgements::isTracked(const Uuid& transfer) const { return entries_.contains(transfer); }

bool FileSendAcknowledgements::isDead(const Uuid& transfer) const {
  auto it = entries_.find(transfer);
  return it != entries_.end() && it->second.dead;
}

std::optional<std::uint64_t> FileSendAcknowledgements::received(const Uuid& transfer) const {
  auto it = entries_.find(transfer);
  if (it == entries_.end()) return std::nullopt;
  return it->second.received;
}

std::size_t FileSendAcknowledgements::pendingWaits(const Uuid& transfer) const {
  auto it = entries_.find(transfer);
  return it == entries_.end() ? 0 : it->second.waiters.size();
}

}  // namespace tavrel
