// The handles that SimNet hands out for connections and streams: each takes the core's
// mutex and works on the state of its SimLink.
#include "platform/p2p/sim/sim_core.h"

namespace tavrel {

namespace {

constexpr std::size_t kDatagramOverhead = 80;

P2PError failure(P2PErrorKind kind, std::string detail = {}) { return P2PError::of(kind, std::move(detail)); }

P2PError withCode(P2PErrorKind kind, std::uint64_t code) {
  P2PError error = P2PError::of(kind);
  error.code = code;
  return error;
}

template <class T>
T cancelled() {
  return std::unexpected(failure(P2PErrorKind::cancelled));
}

class SimSendStream final : public P2PSendStream, public std::enable_shared_from_this<SimSendStream> {
 public:
  SimSendStream(std::shared_ptr<SimLink> link, int side, std::uint64_t id)
      : link_(std::move(link)), side_(side), id_(id) {}

  std::uint64_t id() const override { return id_; }

  Task<P2PResult<void>> writeAll(ByteBuffer bytes) override {
    return simWait<P2PResult<void>>(cancelled<P2PResult<void>>(), [self = shared_from_this(), bytes = std::move(bytes)](
                                                                      SimReply<P2PResult<void>> reply) {
      std::lock_guard lock(self->link_->core->mutex);
      Locked locked;
      SimLink& link = *self->link_;
      SimSendState* stream = self->state(locked);
      if (auto error = self->unusable(locked, stream)) {
        reply.settle(std::unexpected(*error));
        return;
      }
      if (stream->finRequested) {
        reply.settle(std::unexpected(failure(P2PErrorKind::streamFinished)));
        return;
      }
      if (bytes.empty()) {
        reply.settle(P2PResult<void>());
        return;
      }
      if (stream->unsentBytes() == 0 && stream->retransmit.empty()) stream->queuedOrder = ++link.sides[self->side_].order;
      stream->written += bytes.size();
      stream->unsent.push_back(bytes);
      stream->writes.push_back(SimSendState::Write{stream->written, std::move(reply)});
      link.settleWrites(locked, *stream, link.settings);
      link.pump(locked, self->side_);
    });
  }

  P2PResult<void> setPriority(std::int32_t priority) override {
    std::lock_guard lock(link_->core->mutex);
    Locked locked;
    SimSendState* stream = state(locked);
    if (auto error = unusable(locked, stream)) return std::unexpected(*error);
    if (stream->finAcked) return std::unexpected(failure(P2PErrorKind::streamFinished));
    stream->priority = priority;
    return {};
  }

  P2PResult<void> finish() override {
    std::lock_guard lock(link_->core->mutex);
    Locked locked;
    SimSendState* stream = state(locked);
    if (auto error = unusable(locked, stream)) return std::unexpected(*error);
    if (stream->finRequested) return std::unexpected(failure(P2PErrorKind::streamFinished));
    stream->finRequested = true;
    if (stream->unsentBytes() == 0 && stream->retransmit.empty()) stream->queuedOrder = ++link_->sides[side_].order;
    link_->pump(locked, side_);
    return {};
  }

  P2PResult<void> reset(std::uint64_t code) override {
    std::lock_guard lock(link_->core->mutex);
    Locked locked;
    SimSendState* stream = state(locked);
    if (auto error = unusable(locked, stream)) return std::unexpected(*error);
    if (stream->finAcked && stream->unacked == 0) return {};  // delivered already: nothing to abandon
    stream->state = SimSendState::State::reset;
    stream->code = code;
    stream->unsent.clear();
    stream->sentOffset = stream->written;
    stream->retransmit.clear();
    stream->unacked = 0;
    const P2PError error = withCode(P2PErrorKind::streamReset, code);
    for (auto& write : std::exchange(stream->writes, {})) write.reply.settle(std::unexpected(error));
    settleAll(stream->stoppedWaiters, P2PResult<std::optional<std::uint64_t>>(std::unexpected(error)));
    link_->sendControl(locked, side_, [peer = 1 - side_, id = id_, code, size = stream->written](SimLink& link) {
      link.resetRecv(Locked{}, peer, id, code, size);
    });
    return {};
  }

  Task<P2PResult<std::optional<std::uint64_t>>> stopped() override {
    using Result = P2PResult<std::optional<std::uint64_t>>;
    return simWait<Result>(cancelled<Result>(), [self = shared_from_this()](SimReply<Result> reply) {
      std::lock_guard lock(self->link_->core->mutex);
      Locked locked;
      SimSendState* stream = self->state(locked);
      if (auto error = self->link_->closedError(locked, self->side_)) {
        reply.settle(std::unexpected(*error));
      } else if (!stream) {
        reply.settle(std::unexpected(failure(P2PErrorKind::internalFailure, "unknown stream")));
      } else if (stream->state == SimSendState::State::stopped) {
        reply.settle(std::optional<std::uint64_t>(stream->code));
      } else if (stream->state == SimSendState::State::reset) {
        reply.settle(std::unexpected(withCode(P2PErrorKind::streamReset, stream->code)));
      } else {
        stream->stoppedWaiters.push_back(std::move(reply));
        self->link_->checkDelivered(locked, *stream);
      }
    });
  }

  bool hasPendingData() const override {
    std::lock_guard lock(link_->core->mutex);
    Locked locked;
    const SimSendState* stream = const_cast<SimSendStream*>(this)->state(locked);
    if (!stream || link_->isClosed(side_) || stream->state != SimSendState::State::open) return false;
    return stream->unsentBytes() > 0 || !stream->retransmit.empty() || !stream->finSent;
  }

 private:
  SimSendState* state(Locked) {
    const auto found = link_->sides[side_].sends.find(id_);
    return found == link_->sides[side_].sends.end() ? nullptr : &found->second;
  }

  std::optional<P2PError> unusable(Locked locked, const SimSendState* stream) const {
    if (auto error = link_->closedError(locked, side_)) return error;
    if (!stream) return failure(P2PErrorKind::internalFailure, "unknown stream");
    if (stream->state == SimSendState::State::stopped) return withCode(P2PErrorKind::streamStopped, stream->code);
    if (stream->state == SimSendState::State::reset) return withCode(P2PErrorKind::streamReset, stream->code);
    return std::nullopt;
  }

  std::shared_ptr<SimLink> link_;
  int side_;
  std::uint64_t id_;
};

class SimRecvStream final : public P2PRecvStream, public std::enable_shared_from_this<SimRecvStream> {
 public:
  SimRecvStream(std::shared_ptr<SimLink> link, int side, std::uint64_t id)
      : link_(std::move(link)), side_(side), id_(id) {}

  std::uint64_t id() const override { return id_; }

  Task<P2PResult<ByteBuffer>> readExact(std::size_t count) override { return whole(SimRecvState::Mode::exact, count); }
  Task<P2PResult<ByteBuffer>> readToEnd(std::size_t limit) override { return whole(SimRecvState::Mode::toEnd, limit); }

  Task<P2PResult<std::optional<ByteBuffer>>> readSome(std::size_t maximum) override {
    using Result = P2PResult<std::optional<ByteBuffer>>;
    return simWait<Result>(cancelled<Result>(), [self = shared_from_this(), maximum](SimReply<Result> reply) {
      SimRecvState::Read read;
      read.mode = SimRecvState::Mode::some;
      read.count = std::max<std::size_t>(maximum, 1);
      read.some = std::move(reply);
      self->begin(std::move(read));
    });
  }

  P2PResult<void> stop(std::uint64_t code) override {
    std::lock_guard lock(link_->core->mutex);
    Locked locked;
    if (auto error = link_->closedError(locked, side_)) return std::unexpected(*error);
    SimRecvState* stream = state(locked);
    if (!stream) return std::unexpected(failure(P2PErrorKind::internalFailure, "unknown stream"));
    if (stream->state != SimRecvState::State::open) return {};
    stream->state = SimRecvState::State::stopped;
    stream->code = code;
    stream->readable.clear();
    stream->outOfOrder.clear();
    link_->serveRead(locked, side_, *stream);
    link_->release(locked, side_, *stream);
    if (!stream->finRead) {
      link_->sendControl(locked, side_, [peer = 1 - side_, id = id_, code](SimLink& link) {
        link.stopSend(Locked{}, peer, id, code);
      });
    }
    return {};
  }

 private:
  Task<P2PResult<ByteBuffer>> whole(SimRecvState::Mode mode, std::size_t count) {
    using Result = P2PResult<ByteBuffer>;
    return simWait<Result>(cancelled<Result>(), [self = shared_from_this(), mode, count](SimReply<Result> reply) {
      SimRecvState::Read read;
      read.mode = mode;
      read.count = count;
      read.whole = std::move(reply);
      self->begin(std::move(read));
    });
  }

  void begin(SimRecvState::Read read) {
    std::lock_guard lock(link_->core->mutex);
    Locked locked;
    const auto fail = [&read](P2PError error) {
      if (read.whole) read.whole->settle(std::unexpected(error));
      if (read.some) read.some->settle(std::unexpected(error));
    };
    if (auto error = link_->closedError(locked, side_)) return fail(*error);
    SimRecvState* stream = state(locked);
    if (!stream) return fail(failure(P2PErrorKind::internalFailure, "unknown stream"));
    if (stream->read && !stream->read->isSettled())
      return fail(failure(P2PErrorKind::invalidArgument, "a read of this stream is in progress"));
    if (stream->finRead) {
      if (read.some) {
        read.some->settle(std::optional<ByteBuffer>());
        return;
      }
      if (read.mode == SimRecvState::Mode::exact && read.count > 0) return fail(failure(P2PErrorKind::endOfStream));
      read.whole->settle(ByteBuffer());
      return;
    }
    stream->read = std::move(read);
    link_->serveRead(locked, side_, *stream);
  }

  SimRecvState* state(Locked) {
    const auto found = link_->sides[side_].recvs.find(id_);
    return found == link_->sides[side_].recvs.end() ? nullptr : &found->second;
  }

  std::shared_ptr<SimLink> link_;
  int side_;
  std::uint64_t id_;
};

class SimConnection final : public P2PConnection, public std::enable_shared_from_this<SimConnection> {
 public:
  SimConnection(std::shared_ptr<SimLink> link, int side) : link_(std::move(link)), side_(side) {}

  const std::string& remoteID() const override { return link_->sides[side_].remoteID; }
  const Bytes& alpn() const override { return link_->sides[side_].alpn; }

  void close(std::uint64_t code, ByteView reason) override {
    std::lock_guard lock(link_->core->mutex);
    const std::string text(reason.begin(), reason.end());
    link_->closeBoth(Locked{}, side_, P2PCloseReason{P2PCloseReason::Kind::local, code, text},
                     P2PCloseReason{P2PCloseReason::Kind::remote, code, text});
  }

  Task<std::optional<P2PCloseReason>> closed() override {
    using Result = std::optional<P2PCloseReason>;
    return simWait<Result>(std::nullopt, [self = shared_from_this()](SimReply<Result> reply) {
      std::lock_guard lock(self->link_->core->mutex);
      SimSide& side = self->link_->sides[self->side_];
      if (side.closeReason) {
        reply.settle(side.closeReason);
      } else {
        side.closedWaiters.push_back(std::move(reply));
      }
    });
  }

  std::optional<P2PCloseReason> closeReason() const override {
    std::lock_guard lock(link_->core->mutex);
    return link_->sides[side_].closeReason;
  }

  Task<P2PResult<P2PStreamPair>> acceptBi() override {
    using Result = P2PResult<P2PStreamPair>;
    return simWait<Result>(cancelled<Result>(), [self = shared_from_this()](SimReply<Result> reply) {
      self->enlist(reply, self->link_->sides[self->side_].acceptBiWaiters, [](SimLink& link, Locked locked, int side) {
        link.serveAccepts(locked, side);
      });
    });
  }

  Task<P2PResult<std::shared_ptr<P2PRecvStream>>> acceptUni() override {
    using Result = P2PResult<std::shared_ptr<P2PRecvStream>>;
    return simWait<Result>(cancelled<Result>(), [self = shared_from_this()](SimReply<Result> reply) {
      self->enlist(reply, self->link_->sides[self->side_].acceptUniWaiters, [](SimLink& link, Locked locked, int side) {
        link.serveAccepts(locked, side);
      });
    });
  }

  Task<P2PResult<P2PStreamPair>> openBi() override {
    using Result = P2PResult<P2PStreamPair>;
    return simWait<Result>(cancelled<Result>(), [self = shared_from_this()](SimReply<Result> reply) {
      self->enlist(reply, self->link_->sides[self->side_].openBiWaiters, [](SimLink& link, Locked locked, int side) {
        link.serveOpens(locked, side);
      });
    });
  }

  Task<P2PResult<std::shared_ptr<P2PSendStream>>> openUni() override {
    using Result = P2PResult<std::shared_ptr<P2PSendStream>>;
    return simWait<Result>(cancelled<Result>(), [self = shared_from_this()](SimReply<Result> reply) {
      self->enlist(reply, self->link_->sides[self->side_].openUniWaiters, [](SimLink& link, Locked locked, int side) {
        link.serveOpens(locked, side);
      });
    });
  }

  Task<P2PResult<ByteBuffer>> readDatagram() override {
    using Result = P2PResult<ByteBuffer>;
    return simWait<Result>(cancelled<Result>(), [self = shared_from_this()](SimReply<Result> reply) {
      self->enlist(reply, self->link_->sides[self->side_].datagramWaiters, [](SimLink& link, Locked locked, int side) {
        link.serveDatagrams(locked, side);
      });
    });
  }

  P2PResult<void> sendDatagram(ByteBuffer datagram) override {
    std::lock_guard lock(link_->core->mutex);
    Locked locked;
    if (auto error = link_->closedError(locked, side_)) return std::unexpected(*error);
    SimSide& side = link_->sides[side_];
    const auto max = maxDatagramSizeLocked(locked);
    if (!max) return std::unexpected(failure(P2PErrorKind::datagramsUnsupported));
    if (datagram.size() > *max) return std::unexpected(failure(P2PErrorKind::datagramTooLarge));
    if (side.datagramsQueued + datagram.size() > side.datagramBufferSize)
      return std::unexpected(failure(P2PErrorKind::datagramBufferFull));
    side.datagramsQueued += datagram.size();
    side.datagramsOut.push_back(std::move(datagram));
    link_->pump(locked, side_);
    return {};
  }

  std::optional<std::size_t> maxDatagramSize() const override {
    std::lock_guard lock(link_->core->mutex);
    return maxDatagramSizeLocked(Locked{});
  }

  std::size_t datagramSendBufferSpace() const override {
    std::lock_guard lock(link_->core->mutex);
    const SimSide& side = link_->sides[side_];
    return side.datagramBufferSize - std::min(side.datagramBufferSize, side.datagramsQueued);
  }

  P2PConnectionTotals totals() const override {
    std::lock_guard lock(link_->core->mutex);
    return link_->sides[side_].totals;
  }

  std::vector<P2PPathInfo> paths() const override {
    std::lock_guard lock(link_->core->mutex);
    Locked locked;
    std::vector<P2PPathInfo> out;
    for (int index : {SimLink::relayPath, SimLink::directPath}) {
      const SimPath& path = link_->paths[index];
      if (!path.exists || !path.available) continue;
      const SimPathSide& side = path.sides[side_];
      P2PPathInfo info;
      info.id = side.id;
      info.isSelected = link_->selected == index;
      info.remoteAddress = side.remoteAddress;
      info.isRelay = path.isRelay;
      info.isIP = !path.isRelay;
      info.stats = side.stats;
      info.stats.rttMs = static_cast<std::uint64_t>(link_->settingsOf(locked, index).rttSeconds * 1000 + 0.5);
      info.rttMs = info.stats.rttMs;
      out.push_back(std::move(info));
    }
    return out;
  }

 private:
  template <class Reply, class Queue, class Serve>
  void enlist(Reply& reply, Queue& queue, Serve serve) {
    std::lock_guard lock(link_->core->mutex);
    Locked locked;
    if (auto error = link_->closedError(locked, side_)) {
      reply.settle(std::unexpected(*error));
      return;
    }
    queue.push_back(std::move(reply));
    serve(*link_, locked, side_);
  }

  std::optional<std::size_t> maxDatagramSizeLocked(Locked locked) const {
    if (!link_->sides[side_].peerTakesDatagrams) return std::nullopt;
    int path = link_->selected;
    if (path < 0) path = link_->paths[SimLink::directPath].exists ? SimLink::directPath : SimLink::relayPath;
    const std::size_t mtu = link_->settingsOf(locked, path).mtu;
    return mtu > kDatagramOverhead ? mtu - kDatagramOverhead : 0;
  }

  std::shared_ptr<SimLink> link_;
  int side_;
};

}  // namespace

std::shared_ptr<P2PConnection> makeSimConnection(std::shared_ptr<SimLink> link, int side) {
  return std::make_shared<SimConnection>(std::move(link), side);
}

std::shared_ptr<P2PSendStream> makeSimSendStream(std::shared_ptr<SimLink> link, int side, std::uint64_t id) {
  return std::make_shared<SimSendStream>(std::move(link), side, id);
}

std::shared_ptr<P2PRecvStream> makeSimRecvStream(std::shared_ptr<SimLink> link, int side, std::uint64_t id) {
  return std::make_shared<SimRecvStream>(std::move(link), side, id);
}

}  // namespace tavrel
