#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "base/executor.h"
#include "base/first_answer.h"
#include "base/task.h"
#include "core/protocol/lan_file_lane_framing.h"
#include "core/protocol/shared_file_chunk.h"
#include "core/protocol/tavrel_message.h"
#include "host/ports/host_client_id.h"
#include "host/transport/file_lane.h"
#include "core/logging/log_line_budget.h"
#include "platform/net/socket_factory.h"
#include "platform/net/tcp_connection.h"
#include "platform/net/tcp_listener.h"

namespace tavrel {

// The host's side of the file lanes: one-time grants, the lane listener (made on the first
// grant and shared by every client), the hello of a connection that has not yet proven
// itself, and the admitted lanes with their sends and receive loops.
//
// Threads: everything runs on its own queue ("quolm.tavrel.filelane", at utility priority so
// that bulk transfers never delay the network queue). The lane map is also read from any
// thread, under the one lock, which also guards every lane's closed flag and is never held
// while calling out. The control sessions are not its business: whether a grant's session
// is still the armed one is asked through the environment, from this queue.
class FileLaneHost : public std::enable_shared_from_this<FileLaneHost> {
 public:
  // What the client is sent in its fileLaneGrant: the lane listener's port and a one-time
  // token of 16 bytes, good for one lane within 10 s.
  struct Ticket {
    std::uint16_t port = 0;
    FileLaneToken token{};
    bool operator==(const Ticket&) const = default;
  };

  struct Environment {
    QueueFactory* queues = nullptr;
    SocketFactory* sockets = nullptr;
    // The address the lane listener binds: empty for every interface.
    std::string listenHost;
    // Whether the grant's client still has the very control session and armed keys it had
    // when the grant was asked for. Called on the lane queue; must be safe there.
    std::function<bool(const FileLaneGrant&)> isSessionCurrent;
  };

  // Set once, before the first grant; both run on the lane queue.
  struct Callbacks {
    // The message is the receiver's to keep (a chunk's bytes move on without a copy).
    std::function<void(HostClientID, TavrelMessage&&)> onMessage;
    // A fileChunk, its bytes still in the frame they were opened into; unset, chunks come
    // through onMessage.
    std::function<void(HostClientID, SharedFileChunk&&)> onChunk;
    std::function<void(HostClientID, const std::vector<Uuid>& openTransfers, const std::string& reason)> onClosed;
  };

  // Unproven connections one address may hold: a share of the pending places, so that one
  // machine's silent connections cannot keep a client's lane out.
  static constexpr std::size_t maxUnprovenPerAddress = 2;
  static constexpr int refusalLogBurst = 10;
  static constexpr double refusalLogWindow = 10.0;

  static std::shared_ptr<FileLaneHost> make(Environment environment);
  ~FileLaneHost();
  FileLaneHost(const FileLaneHost&) = delete;
  FileLaneHost& operator=(const FileLaneHost&) = delete;

  void setCallbacks(Callbacks callbacks);

  // Any thread. `grant` names the client, its control connection and its armed keys (its
  // expiry is set here). Settled exactly once, from the lane queue: a ticket, or none when
  // the session is no longer current once the listener is up, no lane listener could be
  // opened, no token could be made, or the lanes stopped meanwhile.
  void grant(FileLaneGrant grant, FirstAnswer<std::optional<Ticket>>::Producer reply);
  // The client's open lane, or null. Any thread, no queue hop: callers may poll it.
  std::shared_ptr<FileLane> lane(HostClientID client) const;
  // Closes the lane once and reports it once through onClosed. Any thread.
  void close(const std::shared_ptr<FileLane>& lane, const std::string& reason);
  // The client's session ended or changed: its lane closes at once and its grants go. Any thread.
  void endClient(HostClientID client, const std::string& reason);
  // Closes every lane, forgets every grant and closes the lane listener. Any thread.
  void stop();

  // A fileChunk or fileEnd over the client's lane. True once the lane took it into its window:
  // at once while the lane holds at most 256 KiB that the kernel has not taken (the sealing and
  // the hand-over follow on the lane queue, in the order of the calls), else once a completion
  // made room, within 30 s. Any failure, then or later, closes the lane, and every later send
  // answers false. Await from the main actor.
  Task<bool> send(HostClientID client, TavrelMessage message);
  // The same for a fileChunk of `bytes`, which are sealed straight into the frame: no message
  // and no encoded copy are made of them.
  Task<bool> sendChunk(HostClientID client, Uuid transferID, std::uint64_t offset, ByteBuffer bytes);

  // Where lane work runs; paced control-connection file sends wait here too.
  SerialExecutor& queue() { return *queue_; }

 private:
  struct Hello;  // an unproven connection's hello read
  using PortWaiter = std::move_only_function<void(std::optional<std::uint16_t>)>;

  explicit FileLaneHost(Environment environment);

  // Runs `work` on the lane queue, unless the host is gone by then.
  template <class F>
  void onQueue(F&& work) {
    queue_->post([weak = weak_from_this(), work = std::forward<F>(work)]() mutable {
      if (auto self = weak.lock()) work(*self);
    });
  }

  void beginGrant(FileLaneGrant grant, FirstAnswer<std::optional<Ticket>>::Producer reply);
  void withListener(PortWaiter waiter);
  void flushListenerWaiters(std::optional<std::uint16_t> port);
  void listenerStateChanged(const TcpListener* listener, TcpListener::State state,
                            const std::optional<NetError>& error);
  void pruneExpiredGrants();
  void stopOnQueue();

  void acceptConnection(std::shared_ptr<TcpConnection> connection);
  // Room among the unproven places for a newcomer from `address`: the oldest unproven
  // connection of that address (at its share) or of all (at the cap) is closed.
  void makeUnprovenRoom(const std::string& address);
  // Settles the hello and closes its connection, with a line within the refusal budget.
  void refuse(const Hello& hello, const std::string& reason);
  void logRefusal(const std::string& line);
  void readHello(const std::shared_ptr<Hello>& hello);
  void receiveHello(const std::shared_ptr<Hello>& hello, const ByteBuffer& bytes, bool isComplete,
                    const std::optional<NetError>& error);
  void admit(const std::shared_ptr<Hello>& hello, const ByteBuffer& frame, const FileLaneToken& token);
  void startLane(const std::shared_ptr<FileLane>& lane, const FileLaneToken& token);
  void readOnLane(const std::shared_ptr<FileLane>& lane);
  void receiveOnLane(const std::shared_ptr<FileLane>& lane, const ByteBuffer& bytes, bool isComplete,
                     const std::optional<NetError>& error);
  // One opened frame to the receiver, noting which transfers the lane holds open.
  void deliver(FileLane& lane, LANFileLaneFraming::Received&& received);
  bool isClosed(const FileLane& lane) const;

  static Task<bool> sendOverLane(std::weak_ptr<FileLaneHost> weak, HostClientID client, FileLane::Outgoing outgoing);
  void sendWhenRoom(const std::shared_ptr<FileLane>& lane, FileLane::Outgoing outgoing,
                    FirstAnswer<bool>::Producer reply);
  // Seals and hands over a send whose `reserved` bytes are counted in the window already; a
  // send taken into the window at once has no reply left to give.
  void sendNow(const std::shared_ptr<FileLane>& lane, const FileLane::Outgoing& outgoing, std::size_t reserved,
               std::optional<FirstAnswer<bool>::Producer> reply);
  static bool hasRoom(const FileLane& lane);
  // A send's completion: its bytes are the kernel's now, and waiting sends may go.
  void takeSent(const std::shared_ptr<FileLane>& lane, std::size_t bytes);
  void failWaitingSends(FileLane& lane);
  // The lane's one stall timer, due when its oldest frame has waited 30 s for the kernel.
  void armStallTimer(const std::shared_ptr<FileLane>& lane);
  void stallTimerFired(const std::shared_ptr<FileLane>& lane);

  double now() const;

  Environment env_;
  Callbacks callbacks_;

  // Lane queue state.
  std::shared_ptr<TcpListener> listener_;
  std::vector<PortWaiter> listenerWaiters_;
  std::map<FileLaneToken, FileLaneGrant> grants_;
  // Connections whose hello has not settled, oldest first (settled ones are pruned on the
  // next admission).
  std::vector<std::shared_ptr<Hello>> unproven_;
  // Anyone who reaches the lane port can cause refusals: their lines are budgeted.
  LogLineBudget refusalLines_{refusalLogBurst, refusalLogWindow};

  // Written on the lane queue, read anywhere. Guards lanes_ and every lane's isClosed.
  mutable std::mutex lock_;
  std::map<HostClientID, std::shared_ptr<FileLane>> lanes_;

  // Declared last: destroyed first, so no task of the queue runs while the rest goes.
  std::unique_ptr<SerialExecutor> queue_;
};

}  // namespace tavrel
