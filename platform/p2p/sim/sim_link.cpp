// The connection model of SimNet: packets on the selected path under a congestion window,
// acknowledgement and retransmission, stream priorities and flow control.
#include <algorithm>

#include "platform/p2p/sim/sim_core.h"

namespace tavrel {

namespace {

constexpr std::size_t kPacketOverhead = 40;
constexpr std::size_t kDatagramOverhead = 80;
constexpr std::size_t kAckSize = 50;

P2PError failure(P2PErrorKind kind, std::string detail = {}) { return P2PError::of(kind, std::move(detail)); }

P2PError withCode(P2PErrorKind kind, std::uint64_t code) {
  P2PError error = P2PError::of(kind);
  error.code = code;
  return error;
}

int kindOf(std::uint64_t id) { return (id & 2) ? 1 : 0; }           // 0 bi, 1 uni
int openerOf(std::uint64_t id) { return static_cast<int>(id & 1); }  // the side that opened it

// Takes `count` bytes off the front of a queue of buffers.
ByteBuffer takeFront(std::deque<ByteBuffer>& queue, std::size_t count) {
  if (!queue.empty() && queue.front().size() >= count) {
    ByteBuffer out = queue.front().slice(0, count);
    if (queue.front().size() == count) {
      queue.pop_front();
    } else {
      queue.front() = queue.front().slice(count);
    }
    return out;
  }
  Bytes joined;
  joined.reserve(count);
  while (joined.size() < count && !queue.empty()) {
    const std::size_t take = std::min(count - joined.size(), queue.front().size());
    joined.insert(joined.end(), queue.front().begin(), queue.front().begin() + static_cast<std::ptrdiff_t>(take));
    if (take == queue.front().size()) {
      queue.pop_front();
    } else {
      queue.front() = queue.front().slice(take);
    }
  }
  return ByteBuffer(std::move(joined));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Paths and life

SimPathSettings SimLink::settingsOf(Locked locked, int path) const {
  return core->pathSettings(locked, path == relayPath ? paths[relayPath].relayURL : std::nullopt);
}

bool SimLink::usable(Locked locked, int path) const {
  return paths[path].exists && paths[path].available && settingsOf(locked, path).up;
}

double SimLink::oneWay(Locked locked) const {
  if (selected >= 0) return settingsOf(locked, selected).rttSeconds / 2;
  for (int path = 0; path < 2; ++path) {
    if (paths[path].exists) return settingsOf(locked, path).rttSeconds / 2;
  }
  return 0.01;
}

void SimLink::establish(Locked locked) {
  established = true;
  SimPath& direct = paths[directPath];
  if (direct.exists && !direct.available) {
    core->after(locked, settings.holepunchDelay, [weak = weak_from_this()]() {
      auto link = weak.lock();
      if (!link) return;
      link->paths[directPath].available = true;
      link->reselect(Locked{});
    });
  }
  reselect(locked);
}

void SimLink::reselect(Locked locked) {
  if (isClosed(0) && isClosed(1)) return;
  const int best = usable(locked, directPath) ? directPath : usable(locked, relayPath) ? relayPath : -1;
  const int before = selected;
  selected = best;
  if (established && best == directPath && !everDirect) {
    everDirect = true;
    for (auto& side : sides) {
      if (auto endpoint = side.endpoint.lock()) endpoint->countDirect(locked);
    }
  }
  if (best == -1) {
    if (before == -1 && idleGeneration != 0) return;  // the idle deadline is armed already
    const std::uint64_t generation = ++idleGeneration;
    core->after(locked, settings.idleTimeout, [weak = weak_from_this(), generation]() {
      auto link = weak.lock();
      if (!link || link->idleGeneration != generation || link->selected != -1) return;
      for (int side = 0; side < 2; ++side) link->closeSide(Locked{}, side, P2PCloseReason{P2PCloseReason::Kind::timedOut, 0, {}});
    });
    return;
  }
  if (before == best) return;
  // As the real backend counts it: on the dialling side, which moves the connection back.
  if (established && before == directPath && best == relayPath) {
    if (auto dialer = sides[0].endpoint.lock()) dialer->countDirectLost(locked);
  }
  ++idleGeneration;
  for (auto& [from, apply] : std::exchange(heldControls, {})) sendControl(locked, from, std::move(apply));
  if (established) {
    pump(locked, 0);
    pump(locked, 1);
  }
}

void SimLink::sendControl(Locked locked, int from, std::move_only_function<void(SimLink&)> apply) {
  (void)from;
  if (selected == -1) {
    heldControls.emplace_back(from, std::move(apply));
    return;
  }
  core->after(locked, oneWay(locked), [weak = weak_from_this(), apply = std::move(apply)]() mutable {
    if (auto link = weak.lock()) apply(*link);
  });
}

std::optional<P2PError> SimLink::closedError(Locked, int side) const {
  if (!sides[side].closeReason) return std::nullopt;
  return P2PError::closed(*sides[side].closeReason);
}

void SimLink::closeSide(Locked, int side, P2PCloseReason reason) {
  SimSide& s = sides[side];
  if (s.closeReason) return;
  s.closeReason = reason;
  const P2PError error = P2PError::closed(reason);
  const auto failed = [&error] { return std::unexpected(error); };
  settleAll(s.acceptBiWaiters, P2PResult<P2PStreamPair>(failed()));
  settleAll(s.openBiWaiters, P2PResult<P2PStreamPair>(failed()));
  settleAll(s.acceptUniWaiters, P2PResult<std::shared_ptr<P2PRecvStream>>(failed()));
  settleAll(s.openUniWaiters, P2PResult<std::shared_ptr<P2PSendStream>>(failed()));
  settleAll(s.datagramWaiters, P2PResult<ByteBuffer>(failed()));
  settleAll(s.closedWaiters, std::optional<P2PCloseReason>(reason));
  for (auto& [id, stream] : s.sends) {
    for (auto& write : std::exchange(stream.writes, {})) write.reply.settle(failed());
    settleAll(stream.stoppedWaiters, P2PResult<std::optional<std::uint64_t>>(failed()));
    stream.unsent.clear();
    stream.retransmit.clear();
  }
  for (auto& [id, stream] : s.recvs) {
    if (stream.read) {
      if (stream.read->whole) stream.read->whole->settle(failed());
      if (stream.read->some) stream.read->some->settle(failed());
      stream.read.reset();
    }
    stream.readable.clear();
    stream.outOfOrder.clear();
  }
  s.datagramsOut.clear();
  s.datagramsQueued = 0;
  s.datagramsIn.clear();
}

void SimLink::closeBoth(Locked locked, int side, P2PCloseReason local, P2PCloseReason remote) {
  if (isClosed(side)) return;
  closeSide(locked, side, std::move(local));
  const int peer = 1 - side;
  sendControl(locked, side, [peer, remote = std::move(remote)](SimLink& link) {
    link.closeSide(Locked{}, peer, remote);
  });
}

// ---------------------------------------------------------------------------------------
// Sending

void SimLink::armPump(Locked locked, int side, double at) {
  SimSide& s = sides[side];
  if (s.pumpArmed) return;
  s.pumpArmed = true;
  core->after(locked, at - core->now(), [weak = weak_from_this(), side]() {
    auto link = weak.lock();
    if (!link) return;
    link->sides[side].pumpArmed = false;
    link->pump(Locked{}, side);
  });
}

SimSendState* SimLink::nextStreamToSend(Locked, int side) {
  SimSide& s = sides[side];
  SimSendState* best = nullptr;
  for (auto& [id, stream] : s.sends) {
    if (stream.state != SimSendState::State::open) continue;
    const bool retransmit = !stream.retransmit.empty();
    const bool fresh = stream.unsentBytes() > 0 && stream.sentOffset < stream.maxData && s.connSent < s.connMaxData;
    const bool fin = stream.finRequested && !stream.finSent && stream.unsentBytes() == 0;
    if (!retransmit && !fresh && !fin) continue;
    if (!best || stream.priority > best->priority ||
        (stream.priority == best->priority && stream.queuedOrder < best->queuedOrder)) {
      best = &stream;
    }
  }
  return best;
}

void SimLink::pump(Locked locked, int side) {
  SimSide& s = sides[side];
  if (!established || s.closeReason || selected == -1) return;
  while (true) {
    const int path = selected;
    SimPathSide& ps = paths[path].sides[side];
    const SimPathSettings cfg = settingsOf(locked, path);
    if (s.inFlight >= ps.stats.cwnd) return;  // an acknowledgement or a loss pumps again
    const double now = core->now();
    if (s.nextSendAt > now + 1e-9) {
      armPump(locked, side, s.nextSendAt);
      return;
    }

    const std::size_t capacity = cfg.mtu > kPacketOverhead + 1 ? cfg.mtu - kPacketOverhead : 1;
    std::vector<SimFrame> frames;
    std::optional<ByteBuffer> datagram;
    std::size_t payload = 0;
    if (!s.datagramsOut.empty()) {
      datagram = std::move(s.datagramsOut.front());
      s.datagramsOut.pop_front();
      s.datagramsQueued -= datagram->size();
      payload = datagram->size() + (kDatagramOverhead - kPacketOverhead);
    } else {
      SimSendState* stream = nextStreamToSend(locked, side);
      if (!stream) return;
      SimFrame frame;
      frame.stream = stream->id;
      if (!stream->retransmit.empty()) {
        frame = stream->retransmit.front();
        if (frame.data.size() > capacity) {
          SimFrame rest = frame;
          rest.offset += capacity;
          rest.data = frame.data.slice(capacity);
          frame.data = frame.data.slice(0, capacity);
          frame.fin = false;
          stream->retransmit.front() = std::move(rest);
        } else {
          stream->retransmit.pop_front();
        }
      } else {
        const std::uint64_t allowed = std::min<std::uint64_t>(
            {stream->maxData - std::min(stream->maxData, stream->sentOffset), s.connMaxData - std::min(s.connMaxData, s.connSent),
             capacity, stream->unsentBytes()});
        frame.offset = stream->sentOffset;
        frame.data = takeFront(stream->unsent, static_cast<std::size_t>(allowed));
        stream->sentOffset += allowed;
        s.connSent += allowed;
        if (stream->finRequested && stream->unsentBytes() == 0) {
          frame.fin = true;
          stream->finSent = true;
        }
        settleWrites(locked, *stream, settings);
      }
      stream->unacked += frame.data.size();
      payload = std::max<std::size_t>(frame.data.size(), 1);
      frames.push_back(std::move(frame));
    }

    const std::size_t size = payload + kPacketOverhead;
    s.inFlight += size;
    ps.stats.txDatagrams += 1;
    ps.stats.txBytes += size;
    s.totals.udpTx += 1;
    s.nextSendAt = std::max(now, s.nextSendAt) + static_cast<double>(size) / cfg.bandwidthBytesPerSecond;
    const double arrival = (s.nextSendAt - now) + cfg.rttSeconds / 2;
    const bool dropped = cfg.loss > 0 && core->chance(locked) < cfg.loss;
    if (dropped) {
      // Noticed when later packets are acknowledged and this one is not.
      const double noticed = arrival + cfg.rttSeconds / 2 + std::max(cfg.rttSeconds / 8, 0.001);
      core->after(locked, noticed, [weak = weak_from_this(), side, path, frames = std::move(frames), size]() mutable {
        if (auto link = weak.lock()) link->lost(Locked{}, side, path, std::move(frames), size);
      });
    } else {
      core->after(locked, arrival,
                  [weak = weak_from_this(), side, path, frames = std::move(frames), datagram = std::move(datagram), size]() mutable {
                    if (auto link = weak.lock()) link->delivered(Locked{}, side, path, std::move(frames), std::move(datagram), size);
                  });
    }
  }
}

void SimLink::delivered(Locked locked, int from, int path, std::vector<SimFrame> frames,
                        std::optional<ByteBuffer> datagram, std::size_t size) {
  const SimPathSettings cfg = settingsOf(locked, path);
  if (!usable(locked, path)) {
    // The path went away under the packet.
    core->after(locked, cfg.rttSeconds / 2, [weak = weak_from_this(), from, path, frames = std::move(frames), size]() mutable {
      if (auto link = weak.lock()) link->lost(Locked{}, from, path, std::move(frames), size);
    });
    return;
  }
  const int to = 1 - from;
  SimSide& r = sides[to];
  if (!r.closeReason) {
    SimPathSide& ps = paths[path].sides[to];
    ps.stats.rxDatagrams += 1;
    ps.stats.rxBytes += size;
    r.totals.udpRx += 1;
    auto endpoint = r.endpoint.lock();
    if (datagram && endpoint && endpoint->takesDatagrams()) {
      r.datagramsIn.push_back(std::move(*datagram));
      while (r.datagramsIn.size() > settings.datagramReceiveQueue) r.datagramsIn.pop_front();
      serveDatagrams(locked, to);
    }
    for (auto& frame : frames) {
      SimRecvState* stream = recvFor(locked, to, frame.stream);
      if (!stream || stream->state != SimRecvState::State::open) continue;
      const std::uint64_t end = frame.offset + frame.data.size();
      if (frame.fin) stream->finalSize = end;
      if (end > stream->received && !frame.data.empty()) stream->outOfOrder[frame.offset] = frame.data;
      while (!stream->outOfOrder.empty() && stream->outOfOrder.begin()->first <= stream->received) {
        auto node = stream->outOfOrder.extract(stream->outOfOrder.begin());
        const std::uint64_t nodeEnd = node.key() + node.mapped().size();
        if (nodeEnd > stream->received) {
          stream->readable.push_back(node.mapped().slice(static_cast<std::size_t>(stream->received - node.key())));
          stream->received = nodeEnd;
        }
      }
      serveRead(locked, to, *stream);
    }
    // Every packet is acknowledged by a small packet of its own.
    ps.stats.txDatagrams += 1;
    ps.stats.txBytes += kAckSize;
    r.totals.udpTx += 1;
  }
  core->after(locked, cfg.rttSeconds / 2, [weak = weak_from_this(), from, path, frames = std::move(frames), size]() {
    if (auto link = weak.lock()) link->acked(Locked{}, from, path, frames, size);
  });
}

void SimLink::acked(Locked locked, int from, int path, const std::vector<SimFrame>& frames, std::size_t size) {
  SimSide& s = sides[from];
  s.inFlight -= std::min<std::uint64_t>(s.inFlight, size);
  SimPathSide& ps = paths[path].sides[from];
  if (!s.closeReason) {
    ps.stats.rxDatagrams += 1;
    ps.stats.rxBytes += kAckSize;
    s.totals.udpRx += 1;
  }
  const std::uint64_t mtu = settingsOf(locked, path).mtu;
  if (ps.stats.cwnd < ps.ssthresh) {
    ps.stats.cwnd += size;
  } else {
    ps.stats.cwnd += std::max<std::uint64_t>(1, mtu * size / std::max<std::uint64_t>(ps.stats.cwnd, 1));
  }
  ps.stats.cwnd = std::min<std::uint64_t>(ps.stats.cwnd, settings.maxCwnd);
  for (const auto& frame : frames) {
    const auto found = s.sends.find(frame.stream);
    if (found == s.sends.end() || found->second.state != SimSendState::State::open) continue;
    SimSendState& stream = found->second;
    stream.unacked -= std::min<std::uint64_t>(stream.unacked, frame.data.size());
    if (frame.fin) stream.finAcked = true;
    checkDelivered(locked, stream);
  }
  pump(locked, from);
}

void SimLink::lost(Locked locked, int from, int path, std::vector<SimFrame> frames, std::size_t size) {
  SimSide& s = sides[from];
  s.inFlight -= std::min<std::uint64_t>(s.inFlight, size);
  SimPathSide& ps = paths[path].sides[from];
  const SimPathSettings cfg = settingsOf(locked, path);
  ps.stats.lostPackets += 1;
  ps.stats.lostBytes += size;
  s.totals.lostPackets += 1;
  const double now = core->now();
  if (now - ps.lastCongestionAt > cfg.rttSeconds) {
    ps.lastCongestionAt = now;
    ps.stats.congestionEvents += 1;
    ps.ssthresh = std::max<std::uint64_t>(ps.stats.cwnd / 2, 2 * cfg.mtu);
    ps.stats.cwnd = ps.ssthresh;
  }
  for (auto& frame : frames) {
    const auto found = s.sends.find(frame.stream);
    if (found == s.sends.end() || found->second.state != SimSendState::State::open) continue;
    SimSendState& stream = found->second;
    stream.unacked -= std::min<std::uint64_t>(stream.unacked, frame.data.size());
    if (stream.retransmit.empty() && stream.unsentBytes() == 0) stream.queuedOrder = ++s.order;
    stream.retransmit.push_back(std::move(frame));
  }
  pump(locked, from);
}

// ---------------------------------------------------------------------------------------
// Streams

SimSendState& SimLink::addSend(Locked, int side, std::uint64_t id) {
  SimSendState& stream = sides[side].sends[id];
  stream.id = id;
  stream.maxData = settings.streamWindow;
  stream.queuedOrder = ++sides[side].order;
  return stream;
}

SimRecvState& SimLink::addRecv(Locked, int side, std::uint64_t id) {
  SimRecvState& stream = sides[side].recvs[id];
  stream.id = id;
  stream.advertised = settings.streamWindow;
  return stream;
}

SimRecvState* SimLink::recvFor(Locked locked, int side, std::uint64_t id) {
  SimSide& s = sides[side];
  if (const auto found = s.recvs.find(id); found != s.recvs.end()) return &found->second;
  if (openerOf(id) == side) return nullptr;  // ours, and not one we receive on
  // A stream of the peer opens every stream of its kind below it too, in order.
  const int kind = kindOf(id);
  const std::uint64_t index = id >> 2;
  while (s.remoteStreamsSeen[kind] <= index) {
    const std::uint64_t next = (s.remoteStreamsSeen[kind]++ << 2) | static_cast<std::uint64_t>(kind << 1) |
                               static_cast<std::uint64_t>(1 - side);
    addRecv(locked, side, next);
    if (kind == 0) {
      addSend(locked, side, next);
      s.incomingBi.push_back(next);
    } else {
      s.incomingUni.push_back(next);
    }
  }
  serveAccepts(locked, side);
  return &s.recvs.at(id);
}

void SimLink::serveAccepts(Locked, int side) {
  SimSide& s = sides[side];
  auto self = shared_from_this();
  while (!s.incomingBi.empty()) {
    auto* waiter = firstWaiting(s.acceptBiWaiters);
    if (!waiter) break;
    const std::uint64_t id = s.incomingBi.front();
    s.incomingBi.pop_front();
    waiter->settle(P2PStreamPair{makeSimSendStream(self, side, id), makeSimRecvStream(self, side, id)});
    s.acceptBiWaiters.pop_front();
  }
  while (!s.incomingUni.empty()) {
    auto* waiter = firstWaiting(s.acceptUniWaiters);
    if (!waiter) break;
    const std::uint64_t id = s.incomingUni.front();
    s.incomingUni.pop_front();
    waiter->settle(makeSimRecvStream(self, side, id));
    s.acceptUniWaiters.pop_front();
  }
}

void SimLink::serveOpens(Locked locked, int side) {
  SimSide& s = sides[side];
  auto self = shared_from_this();
  while (s.nextLocalStream[0] < s.streamLimit[0]) {
    auto* waiter = firstWaiting(s.openBiWaiters);
    if (!waiter) break;
    const std::uint64_t id = (s.nextLocalStream[0]++ << 2) | static_cast<std::uint64_t>(side);
    addSend(locked, side, id);
    addRecv(locked, side, id);
    waiter->settle(P2PStreamPair{makeSimSendStream(self, side, id), makeSimRecvStream(self, side, id)});
    s.openBiWaiters.pop_front();
  }
  while (s.nextLocalStream[1] < s.streamLimit[1]) {
    auto* waiter = firstWaiting(s.openUniWaiters);
    if (!waiter) break;
    const std::uint64_t id = (s.nextLocalStream[1]++ << 2) | 2u | static_cast<std::uint64_t>(side);
    addSend(locked, side, id);
    waiter->settle(makeSimSendStream(self, side, id));
    s.openUniWaiters.pop_front();
  }
}

void SimLink::serveDatagrams(Locked, int side) {
  SimSide& s = sides[side];
  while (!s.datagramsIn.empty()) {
    auto* waiter = firstWaiting(s.datagramWaiters);
    if (!waiter) break;
    waiter->settle(std::move(s.datagramsIn.front()));
    s.datagramsIn.pop_front();
    s.datagramWaiters.pop_front();
  }
}

void SimLink::serveRead(Locked locked, int side, SimRecvState& stream) {
  if (!stream.read) return;
  SimRecvState::Read& read = *stream.read;
  if (read.isSettled()) {
    stream.read.reset();
    return;
  }
  const auto fail = [&](P2PError error) {
    if (read.whole) read.whole->settle(std::unexpected(error));
    if (read.some) read.some->settle(std::unexpected(error));
    stream.read.reset();
  };
  if (stream.state == SimRecvState::State::reset) return fail(withCode(P2PErrorKind::streamReset, stream.code));
  if (stream.state == SimRecvState::State::stopped) return fail(withCode(P2PErrorKind::streamStopped, stream.code));
  const bool allArrived = stream.finalSize && stream.received == *stream.finalSize;

  if (read.mode == SimRecvState::Mode::some) {
    if (stream.readableBytes() > 0) {
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(read.count, stream.readableBytes()));
      ByteBuffer bytes = takeFront(stream.readable, count);
      read.some->settle(std::optional<ByteBuffer>(std::move(bytes)));
      stream.read.reset();
      afterConsumed(locked, side, stream, count);
    } else if (allArrived) {
      read.some->settle(std::optional<ByteBuffer>());
      stream.read.reset();
      stream.finRead = true;
      release(locked, side, stream);
    }
    return;
  }

  // Whole reads collect what arrives as it arrives, so that flow control keeps granting
  // room to a read larger than the window.
  const std::uint64_t wanted = read.mode == SimRecvState::Mode::exact ? read.count : read.count + 1;
  const std::uint64_t take = std::min<std::uint64_t>(stream.readableBytes(), wanted - read.collected.size());
  if (take > 0) {
    const ByteBuffer bytes = takeFront(stream.readable, static_cast<std::size_t>(take));
    read.collected.insert(read.collected.end(), bytes.begin(), bytes.end());
    afterConsumed(locked, side, stream, static_cast<std::size_t>(take));
  }
  if (read.mode == SimRecvState::Mode::exact) {
    if (read.collected.size() == read.count) {
      read.whole->settle(ByteBuffer(std::move(read.collected)));
      stream.read.reset();
    } else if (allArrived && stream.readableBytes() == 0) {
      fail(failure(P2PErrorKind::endOfStream));
    }
    return;
  }
  if (read.collected.size() > read.count) {
    fail(failure(P2PErrorKind::tooLong));
    // The rest is not wanted: tell the peer to stop sending it.
    if (stream.state == SimRecvState::State::open && !allArrived) {
      stream.state = SimRecvState::State::stopped;
      stream.code = 0;
      stream.readable.clear();
      stream.outOfOrder.clear();
      release(locked, side, stream);
      sendControl(locked, side, [peer = 1 - side, id = stream.id](SimLink& link) { link.stopSend(Locked{}, peer, id, 0); });
    }
    return;
  }
  if (allArrived && stream.readableBytes() == 0) {
    read.whole->settle(ByteBuffer(std::move(read.collected)));
    stream.read.reset();
    stream.finRead = true;
    release(locked, side, stream);
  }
}

void SimLink::afterConsumed(Locked locked, int side, SimRecvState& stream, std::size_t bytes) {
  SimSide& s = sides[side];
  stream.consumed += bytes;
  s.connConsumed += bytes;
  const std::uint64_t window = settings.streamWindow;
  if (!stream.finalSize && stream.consumed + window - stream.advertised >= window / 2) {
    stream.advertised = stream.consumed + window;
    sendControl(locked, side, [peer = 1 - side, id = stream.id, value = stream.advertised](SimLink& link) {
      const auto found = link.sides[peer].sends.find(id);
      if (found == link.sides[peer].sends.end()) return;
      found->second.maxData = std::max(found->second.maxData, value);
      link.pump(Locked{}, peer);
    });
  }
  const std::uint64_t connWindow = settings.connectionWindow;
  if (s.connConsumed + connWindow - s.connAdvertised >= connWindow / 2) {
    s.connAdvertised = s.connConsumed + connWindow;
    sendControl(locked, side, [peer = 1 - side, value = s.connAdvertised](SimLink& link) {
      link.sides[peer].connMaxData = std::max(link.sides[peer].connMaxData, value);
      link.pump(Locked{}, peer);
    });
  }
}

void SimLink::release(Locked locked, int side, SimRecvState& stream) {
  if (stream.released || openerOf(stream.id) == side) return;
  stream.released = true;
  sendControl(locked, side, [peer = 1 - side, kind = kindOf(stream.id)](SimLink& link) {
    link.sides[peer].streamLimit[kind] += 1;
    link.serveOpens(Locked{}, peer);
  });
}

void SimLink::settleWrites(Locked, SimSendState& stream, const SimLinkSettings& linkSettings) {
  while (!stream.writes.empty() && stream.writes.front().end - std::min(stream.writes.front().end, stream.sentOffset) <=
                                       linkSettings.sendBuffer) {
    stream.writes.front().reply.settle(P2PResult<void>());
    stream.writes.pop_front();
  }
}

void SimLink::checkDelivered(Locked, SimSendState& stream) {
  if (!stream.finAcked || stream.unacked > 0 || !stream.retransmit.empty() || stream.unsentBytes() > 0) return;
  settleAll(stream.stoppedWaiters, P2PResult<std::optional<std::uint64_t>>(std::nullopt));
}

void SimLink::stopSend(Locked, int side, std::uint64_t id, std::uint64_t code) {
  const auto found = sides[side].sends.find(id);
  if (found == sides[side].sends.end()) return;
  SimSendState& stream = found->second;
  if (stream.state != SimSendState::State::open || (stream.finAcked && stream.unacked == 0)) return;
  stream.state = SimSendState::State::stopped;
  stream.code = code;
  stream.unsent.clear();
  stream.sentOffset = stream.written;
  stream.retransmit.clear();
  stream.unacked = 0;
  const P2PError error = withCode(P2PErrorKind::streamStopped, code);
  for (auto& write : std::exchange(stream.writes, {})) write.reply.settle(std::unexpected(error));
  settleAll(stream.stoppedWaiters, P2PResult<std::optional<std::uint64_t>>(code));
}

void SimLink::resetRecv(Locked locked, int side, std::uint64_t id, std::uint64_t code, std::uint64_t finalSize) {
  SimRecvState* stream = recvFor(locked, side, id);
  if (!stream || stream->state != SimRecvState::State::open || stream->finRead) return;
  stream->state = SimRecvState::State::reset;
  stream->code = code;
  stream->finalSize = finalSize;
  stream->readable.clear();
  stream->outOfOrder.clear();
  serveRead(locked, side, *stream);
  release(locked, side, *stream);
}

}  // namespace tavrel
