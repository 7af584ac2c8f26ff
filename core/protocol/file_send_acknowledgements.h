#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "base/cancellation_token.h"
#include "base/executor.h"
#include "base/first_answer.h"
#include "base/uuid.h"
#include "core/models/tavrel_message_enums.h"

namespace tavrel {

// Flow control of the files sent to one client over the LAN: keeps, per transfer, the byte
// count the receiver last confirmed with `fileStatus`, and holds a sender back while it would
// run more than a window of bytes ahead of that count.
//
// Lives on the main executor: begin, note, end and endAll are called there, and every wait is
// registered, resolved and timed out there. Every wait is answered exactly once: by the
// report that makes room (true) or kills the transfer (false), by end/endAll (false), by its
// deadline (false), or by its cancellation (false). The owner calls endAll before letting go.
//
// A receiver's counts are taken as claims: a count above the bytes the sender has asked to
// send is capped there, so a hostile or confused client can neither open the window for bytes
// not yet sent nor, with a count near 2^64, wrap the arithmetic and stall the send.
class FileSendAcknowledgements : public std::enable_shared_from_this<FileSendAcknowledgements> {
 public:
  static std::shared_ptr<FileSendAcknowledgements> make(Executor& main);
  ~FileSendAcknowledgements();
  FileSendAcknowledgements(const FileSendAcknowledgements&) = delete;
  FileSendAcknowledgements& operator=(const FileSendAcknowledgements&) = delete;

  // Tracks a new transfer: nothing received, alive, no waits. Beginning a tracked transfer
  // again answers its pending waits with false and starts it afresh.
  void begin(const Uuid& transfer);

  // One report of the receiver. `receiving`/`completed` raise the received count (never
  // lower it); `rejected`/`failed` kill the transfer; `accepted` changes nothing. Unknown
  // transfers are ignored.
  void note(const Uuid& transfer, FileTransferState state, std::uint64_t bytesReceived);

  // Stops tracking; pending waits answer false, later ones true (no flow control).
  void end(const Uuid& transfer);
  void endAll();

  // May the sender send up to `through` bytes of the transfer (the pending chunk included)?
  // True at once for an untracked transfer or when received + window ≥ through; false at once
  // for a dead one; otherwise answered when a report, end, `timeout` seconds (monotonic) or
  // `cancel` decides. Callable from any thread; the check itself runs on the main executor.
  FirstAnswer<bool> waitForRoom(const Uuid& transfer, std::uint64_t through, std::uint64_t window, double timeout,
                                const CancellationToken& cancel = {});

  // Inspection, on the main executor.
  bool isTracked(const Uuid& transfer) const;
  bool isDead(const Uuid& transfer) const;
  std::optional<std::uint64_t> received(const Uuid& transfer) const;
  std::size_t pendingWaits(const Uuid& transfer) const;

 private:
  struct Waiter {
    std::uint64_t through = 0;
    std::uint64_t window = 0;
    FirstAnswer<bool>::Producer answer;
    TimerHandle deadline;
    CancellationRegistration cancelled;
  };
  struct Entry {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;  // the highest `through` asked for: the cap of `received`
    bool dead = false;
    std::map<std::uint64_t, Waiter> waiters;
  };

  explicit FileSendAcknowledgements(Executor& main) : main_(main) {}

  static bool hasRoom(std::uint64_t received, std::uint64_t window, std::uint64_t through);
  static void resolve(Waiter& waiter, bool value);

  void registerWait(const Uuid& transfer, std::uint64_t through, std::uint64_t window, double timeout,
                    const CancellationToken& cancel, FirstAnswer<bool>::Producer answer);
  // The wait's deadline passed or it was cancelled: it leaves its entry and answers false.
  void withdraw(const Uuid& transfer, std::uint64_t waiterID);

  Executor& main_;
  std::map<Uuid, Entry> entries_;
  std::uint64_t nextWaiterID_ = 1;
};

}  // namespace tavrel
