#pragma once

// Inner workings of SimNet, shared by its source files. Everything below is guarded by
// SimNet::Core::mutex: functions that take a `Locked` tag expect it held.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/first_answer.h"
#include "base/task.h"
#include "platform/p2p/p2p.h"
#include "platform/p2p/sim/sim_net.h"

namespace tavrel {

template <class T>
using SimReply = typename FirstAnswer<T>::Producer;

class SimEndpoint;
struct SimLink;

// Proof that the caller holds the core's mutex.
struct Locked {};

struct SimMachine {
  std::string name;
  int number = 0;
  std::vector<std::string> ips;  // canonical host texts, IPv6 without brackets
  std::set<std::string> usedSockets;  // "0.0.0.0:4433", "[::]:4433": what binds and holders took
  std::uint16_t nextPort = 49152;
};

struct SimRelay {
  SimPathSettings path;
  // The access token it takes; none takes any.
  std::optional<std::string> token;
};

struct SimNet::Core : std::enable_shared_from_this<SimNet::Core> {
  Core(Executor& executor, std::uint64_t seed) : executor(executor), rng(seed ^ 0x9E3779B97F4A7C15ull) {}

  double now() const { return executor.clock().monotonicNow(); }
  // A number in [0, 1) from the seeded generator.
  double chance(Locked);
  // Runs `fn` with the mutex held, `seconds` from now, unless the core is gone.
  void after(Locked, double seconds, std::move_only_function<void()> fn);

  std::shared_ptr<SimEndpoint> findEndpoint(Locked, const std::string& id);
  SimPathSettings pathSettings(Locked, const std::optional<std::string>& relayURL) const;
  void relayChanged(Locked, const std::string& url);
  void directChanged(Locked);

  std::mutex mutex;
  Executor& executor;
  std::uint64_t rng;
  std::map<std::string, std::shared_ptr<SimMachine>> machines;
  std::map<std::string, SimRelay> relays;
  SimPathSettings direct;
  SimLinkSettings link;
  std::vector<std::weak_ptr<SimEndpoint>> endpoints;
  std::vector<std::weak_ptr<SimLink>> links;
};
using SimCore = SimNet::Core;

// Starts a wait: `enlist` hands the reply to the state that will answer it (taking the
// mutex itself). Cancelling the awaiting task answers `onCancel`.
template <class T, class Enlist>
Task<T> simWait(T onCancel, Enlist enlist) {
  const CancellationToken token = co_await currentToken();
  FirstAnswer<T> answer(onCancel);
  answer.settleOnCancel(token, onCancel);
  enlist(answer.producer());
  co_return co_await answer;
}

// Settles every reply of a list with the same value and empties it.
template <class T, class List>
void settleAll(List& replies, const T& value) {
  auto taken = std::move(replies);
  replies.clear();
  for (auto& reply : taken) reply.settle(value);
}

// The first waiter of a queue still waiting (cancelled ones are dropped).
template <class Queue>
auto* firstWaiting(Queue& queue) {
  while (!queue.empty() && queue.front().isSettled()) queue.pop_front();
  return queue.empty() ? nullptr : &queue.front();
}

// ---------------------------------------------------------------------------------------
// Connections

struct SimFrame {
  std::uint64_t stream = 0;
  std::uint64_t offset = 0;
  ByteBuffer data;
  bool fin = false;
};

struct SimSendState {
  enum class State : std::uint8_t { open, reset, stopped };
  struct Write {
    std::uint64_t end = 0;
    SimReply<P2PResult<void>> reply;
  };

  std::uint64_t id = 0;
  std::int32_t priority = 0;
  std::uint64_t queuedOrder = 0;  // when its waiting data was queued: FIFO among equals
  std::deque<ByteBuffer> unsent;
  std::uint64_t written = 0;     // offset after the last byte handed in
  std::uint64_t sentOffset = 0;  // bytes sent at least once
  std::uint64_t maxData = 0;     // the peer's allowance
  std::deque<SimFrame> retransmit;
  std::uint64_t unacked = 0;
  bool finRequested = false;
  bool finSent = false;
  bool finAcked = false;
  State state = State::open;
  std::uint64_t code = 0;
  std::deque<Write> writes;
  std::vector<SimReply<P2PResult<std::optional<std::uint64_t>>>> stoppedWaiters;

  std::uint64_t unsentBytes() const { return written - sentOffset; }
  bool done() const { return state != State::open || finAcked; }
};

struct SimRecvState {
  enum class State : std::uint8_t { open, reset, stopped };
  enum class Mode : std::uint8_t { exact, toEnd, some };
  struct Read {
    Mode mode = Mode::exact;
    std::size_t count = 0;  // exact: the count; toEnd: the limit; some: the maximum
    Bytes collected;        // what an exact or toEnd read took so far
    std::optional<SimReply<P2PResult<ByteBuffer>>> whole;
    std::optional<SimReply<P2PResult<std::optional<ByteBuffer>>>> some;
    bool isSettled() const { return whole ? whole->isSettled() : some->isSettled(); }
  };

  std::uint64_t id = 0;
  std::map<std::uint64_t, ByteBuffer> outOfOrder;
  std::deque<ByteBuffer> readable;
  std::uint64_t received = 0;  // contiguous bytes received
  std::uint64_t consumed = 0;  // bytes the application took
  std::uint64_t advertised = 0;
  std::optional<std::uint64_t> finalSize;
  State state = State::open;
  std::uint64_t code = 0;
  bool released = false;  // its credit went back to the opener
  bool finRead = false;
  std::optional<Read> read;

  std::uint64_t readableBytes() const { return received - consumed; }
};

struct SimPathSide {
  std::string id;
  std::string remoteAddress;
  P2PPathStats stats;
  std::uint64_t ssthresh = UINT64_MAX;
  double lastCongestionAt = -1e9;
};

struct SimPath {
  bool exists = false;
  bool available = false;  // a direct path becomes available once hole punching found it
  bool isRelay = false;
  std::optional<std::string> relayURL;
  std::array<SimPathSide, 2> sides;
};

struct SimSide {
  std::weak_ptr<SimEndpoint> endpoint;
  std::string remoteID;
  Bytes alpn;
  bool peerTakesDatagrams = true;
  std::size_t datagramBufferSize = 0;

  std::map<std::uint64_t, SimSendState> sends;
  std::map<std::uint64_t, SimRecvState> recvs;
  std::array<std::uint64_t, 2> nextLocalStream{};   // [bi, uni]: count of streams we opened
  std::array<std::uint64_t, 2> remoteStreamsSeen{};  // [bi, uni]: count the peer opened
  std::array<std::uint64_t, 2> streamLimit{};        // [bi, uni]: streams the peer allows us
  std::deque<std::uint64_t> incomingBi;
  std::deque<std::uint64_t> incomingUni;
  std::deque<SimReply<P2PResult<P2PStreamPair>>> acceptBiWaiters;
  std::deque<SimReply<P2PResult<std::shared_ptr<P2PRecvStream>>>> acceptUniWaiters;
  std::deque<SimReply<P2PResult<P2PStreamPair>>> openBiWaiters;
  std::deque<SimReply<P2PResult<std::shared_ptr<P2PSendStream>>>> openUniWaiters;

  std::deque<ByteBuffer> datagramsIn;
  std::deque<SimReply<P2PResult<ByteBuffer>>> datagramWaiters;
  std::deque<ByteBuffer> datagramsOut;
  std::size_t datagramsQueued = 0;

  std::uint64_t inFlight = 0;
  double nextSendAt = 0;
  bool pumpArmed = false;
  std::uint64_t order = 0;
  std::uint64_t connMaxData = 0;  // the peer's connection allowance
  std::uint64_t connSent = 0;     // new stream bytes sent
  std::uint64_t connConsumed = 0;
  std::uint64_t connAdvertised = 0;

  std::optional<P2PCloseReason> closeReason;
  std::vector<SimReply<std::optional<P2PCloseReason>>> closedWaiters;
  P2PConnectionTotals totals;
};

// One connection, both of its ends. Side 0 dialled, side 1 accepted.
struct SimLink : std::enable_shared_from_this<SimLink> {
  std::shared_ptr<SimCore> core;
  SimLinkSettings settings;
  std::array<SimSide, 2> sides;
  std::array<SimPath, 2> paths;  // [relay, direct]
  int selected = -1;
  bool established = false;
  bool everDirect = false;
  std::uint64_t idleGeneration = 0;
  std::deque<std::pair<int, std::move_only_function<void(SimLink&)>>> heldControls;

  static constexpr int relayPath = 0;
  static constexpr int directPath = 1;

  bool isClosed(int side) const { return sides[side].closeReason.has_value(); }
  SimPathSettings settingsOf(Locked, int path) const;
  bool usable(Locked, int path) const;
  double oneWay(Locked) const;

  void establish(Locked);
  void reselect(Locked);
  void sendControl(Locked, int from, std::move_only_function<void(SimLink&)> apply);
  void closeSide(Locked, int side, P2PCloseReason reason);
  // Closes `side` as `local` says and tells the peer `remote`.
  void closeBoth(Locked, int side, P2PCloseReason local, P2PCloseReason remote);

  // Sending.
  void pump(Locked, int side);
  void armPump(Locked, int side, double at);
  SimSendState* nextStreamToSend(Locked, int side);
  void delivered(Locked, int from, int path, std::vector<SimFrame> frames, std::optional<ByteBuffer> datagram,
                 std::size_t size);
  void acked(Locked, int from, int path, const std::vector<SimFrame>& frames, std::size_t size);
  void lost(Locked, int from, int path, std::vector<SimFrame> frames, std::size_t size);

  // Streams.
  SimSendState& addSend(Locked, int side, std::uint64_t id);
  SimRecvState& addRecv(Locked, int side, std::uint64_t id);
  SimRecvState* recvFor(Locked, int side, std::uint64_t id);  // opens the peer's streams up to id
  void serveRead(Locked, int side, SimRecvState& stream);
  void afterConsumed(Locked, int side, SimRecvState& stream, std::size_t bytes);
  void release(Locked, int side, SimRecvState& stream);
  void settleWrites(Locked, SimSendState& stream, const SimLinkSettings& settings);
  void checkDelivered(Locked, SimSendState& stream);
  void stopSend(Locked, int side, std::uint64_t id, std::uint64_t code);
  void resetRecv(Locked, int side, std::uint64_t id, std::uint64_t code, std::uint64_t finalSize);
  void serveAccepts(Locked, int side);
  void serveOpens(Locked, int side);
  void serveDatagrams(Locked, int side);

  std::optional<P2PError> closedError(Locked, int side) const;
};

std::shared_ptr<P2PConnection> makeSimConnection(std::shared_ptr<SimLink> link, int side);
std::shared_ptr<P2PSendStream> makeSimSendStream(std::shared_ptr<SimLink> link, int side, std::uint64_t id);
std::shared_ptr<P2PRecvStream> makeSimRecvStream(std::shared_ptr<SimLink> link, int side, std::uint64_t id);

// ---------------------------------------------------------------------------------------
// Endpoints

class SimIncoming;

class SimEndpoint final : public P2PEndpoint, public std::enable_shared_from_this<SimEndpoint> {
 public:
  SimEndpoint(std::shared_ptr<SimCore> core, std::shared_ptr<SimMachine> machine, std::string id,
              P2PBindOptions options, std::optional<std::uint16_t> port4, std::optional<std::uint16_t> port6,
              std::vector<std::string> sockets);

  const std::string& id() const override { return id_; }
  std::vector<std::string> boundSockets() const override { return sockets_; }
  P2PEndpointAddress address() const override;
  Task<P2PResult<void>> online() override;
  std::optional<std::string> relayRefusal() const override;
  Task<std::shared_ptr<P2PIncoming>> acceptNext() override;
  Task<P2PResult<std::shared_ptr<P2PConnection>>> connect(P2PEndpointAddress address,
                                                          std::vector<std::string> alpns) override;
  P2PCounters counters() const override;
  Task<void> close() override;
  bool isClosed() const override;

  // With the mutex held.
  P2PEndpointAddress addressLocked(Locked) const;
  std::vector<std::string> directAddresses(Locked) const;
  void seekRelay(Locked);
  void relayChanged(Locked, const std::string& url);
  void offer(Locked, std::shared_ptr<SimIncoming> incoming);
  void adopt(Locked, std::shared_ptr<SimLink> link) { links_.push_back(std::move(link)); }
  void countOpened(Locked) { ++opened_; }
  void countDirect(Locked) { ++direct_; }
  void countDirectLost(Locked) { ++directLost_; }
  bool closedLocked(Locked) const { return closed_; }
  bool takesDatagrams() const { return options_.takesDatagrams; }
  std::size_t datagramBufferSize() const { return options_.datagramSendBufferSize; }
  const std::vector<std::string>& alpns() const { return options_.alpns; }
  const std::shared_ptr<SimMachine>& machine() const { return machine_; }
  void closeLocked(Locked);

 private:
  std::shared_ptr<SimCore> core_;
  std::shared_ptr<SimMachine> machine_;
  std::string id_;
  P2PBindOptions options_;
  std::optional<std::uint16_t> port4_;
  std::optional<std::uint16_t> port6_;
  std::vector<std::string> sockets_;

  bool closed_ = false;
  std::optional<std::string> homeRelay_;
  bool online_ = false;
  std::optional<std::string> relayRefusal_;
  std::uint64_t relayAttempt_ = 0;
  std::vector<SimReply<P2PResult<void>>> onlineWaiters_;
  std::deque<std::shared_ptr<SimIncoming>> incoming_;
  std::deque<SimReply<std::shared_ptr<P2PIncoming>>> acceptWaiters_;
  std::vector<std::shared_ptr<SimLink>> links_;
  std::uint64_t opened_ = 0;
  std::uint64_t direct_ = 0;
  std::uint64_t directLost_ = 0;
};

}  // namespace tavrel
