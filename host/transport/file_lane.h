#pragma once

// The pieces of a client's file lane that FileLaneHost keeps: the open grants, the
// wait of a connection that has not yet proven itself, and the admitted lane.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <variant>

#include "base/executor.h"
#include "base/first_answer.h"
#include "base/uuid.h"
#include "core/protocol/lan_file_lane_crypto.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/shared_file_chunk.h"
#include "core/protocol/tavrel_message.h"
#include "core/protocol/tcp_message_framer.h"
#include "host/ports/host_client_id.h"
#include "platform/net/tcp_connection.h"

namespace tavrel {

// The one-time token of a grant: the key of its lane, named in the clear by the hello.
using FileLaneToken = std::array<std::uint8_t, LANFileLaneCrypto::tokenByteCount>;

// One open grant, stored under its token. The lane it leads to is admitted only while the
// client still has the very control session and the very armed keys of the moment of the
// grant: a reconnect or a re-key in between must not inherit it.
struct FileLaneGrant {
  HostClientID id;
  // The granting session, by identity. A session record lives as long as its control
  // connection's entry, so the connection stands for it; a weak reference cannot be fooled by
  // a new record at a reused address.
  std::weak_ptr<TcpConnection> peerControl;
  std::shared_ptr<LANSessionCrypto> crypto;
  double expires = 0;  // monotonic seconds
};

// Settled once by whatever ends an unproven connection first: a refusal, admission, the
// hello timer or the connection failing. Only the first settle() returns true and runs
// `onSettled` (which gives the connection's place among the unproven back).
class FileLaneHelloWait {
 public:
  explicit FileLaneHelloWait(std::move_only_function<void()> onSettled) : onSettled_(std::move(onSettled)) {}
  FileLaneHelloWait(const FileLaneHelloWait&) = delete;
  FileLaneHelloWait& operator=(const FileLaneHelloWait&) = delete;

  bool settle() {
    std::move_only_function<void()> release;
    {
      std::lock_guard lock(mutex_);
      if (settled_) return false;
      settled_ = true;
      release = std::move(onSettled_);
    }
    if (release) release();
    return true;
  }
  bool isSettled() const {
    std::lock_guard lock(mutex_);
    return settled_;
  }

 private:
  mutable std::mutex mutex_;
  bool settled_ = false;
  std::move_only_function<void()> onSettled_;
};

// An admitted file lane: a TCP connection of its own, keyed by its grant's token, carrying
// sealed fileChunk and fileEnd frames both ways.
class FileLane {
 public:
  FileLane(HostClientID id, std::shared_ptr<TcpConnection> connection, std::shared_ptr<LANFileLaneCrypto> crypto,
           std::shared_ptr<TCPMessageFramer> framer)
      : id(id), connection(std::move(connection)), crypto(std::move(crypto)), framer(std::move(framer)) {}
  FileLane(const FileLane&) = delete;
  FileLane& operator=(const FileLane&) = delete;

  // What one send gives the lane: a file message, or a chunk whose bytes stay where the sender
  // holds them until they are sealed into the frame.
  using Outgoing = std::variant<TavrelMessage, SharedFileChunk>;

  const HostClientID id;
  const std::shared_ptr<TcpConnection> connection;
  const std::shared_ptr<LANFileLaneCrypto> crypto;
  // The framer that read the hello: bytes that followed the hello stay in it.
  const std::shared_ptr<TCPMessageFramer> framer;

 private:
  friend class FileLaneHost;
  // A message waiting for the lane's window, with the timer that gives up on it.
  struct WaitingSend {
    Outgoing outgoing;
    FirstAnswer<bool>::Producer reply;
    TimerHandle stall;
  };
  // Transfers that had a chunk on this lane and no end yet. File-lane queue only.
  std::set<Uuid> openIncoming;
  // Bytes of the sends taken into the window and not yet taken by the kernel: reserved by the
  // sender's thread, put right once sealed and given back by the completions on the lane queue.
  std::atomic<std::size_t> queuedBytes = 0;
  // Sends waiting, in order, for queuedBytes to fall to the window. File-lane queue only, but
  // for the count, which a sender reads to keep its turn behind them.
  std::deque<WaitingSend> waitingSends;
  std::atomic<std::size_t> waitingCount = 0;
  // When each frame the connection holds was handed to it, oldest first: the one stall timer
  // of the lane looks at the oldest. File-lane queue only.
  std::deque<double> handedAt;
  bool stallTimerArmed = false;
  // Turns true once and never back; under the file-lane host's lock.
  bool isClosed = false;
};

}  // namespace tavrel
