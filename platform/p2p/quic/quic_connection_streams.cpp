// The stream half of QuicConnectionCore: opening and accepting streams, the send queue and
// its priority order, reads and the receive windows, stop, reset and acknowledgement.
#include <ngtcp2/ngtcp2.h>

#include "platform/p2p/quic/quic_connection_core.h"
#include "platform/p2p/quic/quic_io_loop.h"

namespace tavrel::quic {
namespace {

bool isBidi(std::int64_t id) { return (id & 0x2) == 0; }

}  // namespace

QuicStreamCore* QuicConnectionCore::findStream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

QuicStreamCore& QuicConnectionCore::streamFor(std::int64_t id) {
  auto& slot = streams_[id];
  if (!slot) {
    slot = std::make_shared<QuicStreamCore>();
    slot->id = id;
    const bool ours = ((id & 0x1) == 0) == (side_ == Side::client);
    slot->localSend = isBidi(id) || ours;
    slot->localRecv = isBidi(id) || !ours;
    slot->remoteOpened = !ours;
  }
  return *slot;
}

void QuicConnectionCore::openStream(bool bidi, FirstAnswer<QuicResult<QuicStreamPair>>::Producer pair,
                                    std::optional<FirstAnswer<QuicResult<QuicSendStream>>::Producer> uni) {
  if (phase_ != Phase::established) {
    QuicError failure = closedError();
    if (uni) uni->settle(std::unexpected(failure));
    pair.settle(std::unexpected(failure));
    return;
  }
  openWaiters_.push_back({bidi, bidi ? std::optional(std::move(pair)) : std::nullopt, std::move(uni)});
  serveOpens();
}

void QuicConnectionCore::serveOpens() {
  while (!openWaiters_.empty()) {
    auto& request = openWaiters_.front();
    std::int64_t id = -1;
    int rv = request.bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                          : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // until the peer gives more credit
    if (rv != 0) {
      auto failure = quicFailure(QuicError::Kind::closed, std::string("open stream: ") + ngtcp2_strerror(rv));
      if (request.pair) request.pair->settle(failure);
      if (request.uni) request.uni->settle(failure);
    } else {
      streamFor(id);
      auto stream = streams_[id];
      auto self = shared_from_this();
      if (request.pair) request.pair->settle(QuicStreamPair{QuicSendStream(self, stream), QuicRecvStream(self, stream)});
      if (request.uni) request.uni->settle(QuicSendStream(self, stream));
    }
    openWaiters_.pop_front();
  }
}

int QuicConnectionCore::onExtendLocalStreams(bool) {
  loop_->post([weak = weak_from_this()] {
    auto connection = weak.lock();
    if (connection && connection->phase_ == Phase::established) connection->serveOpens();
  });
  return 0;
}

void QuicConnectionCore::acceptStream(bool bidi, std::optional<FirstAnswer<QuicResult<QuicStreamPair>>::Producer> pair,
                                      std::optional<FirstAnswer<QuicResult<QuicRecvStream>>::Producer> uni) {
  if (phase_ == Phase::closed) {
    auto failure = std::unexpected(closedError());
    if (pair) pair->settle(failure);
    if (uni) uni->settle(failure);
    return;
  }
  if (bidi) {
    acceptBiWaiters_.push_back(std::move(*pair));
  } else {
    acceptUniWaiters_.push_back(std::move(*uni));
  }
  serveAccepts();
  flush();  // stream credit given back goes out
}

void QuicConnectionCore::serveAccepts() {
  auto self = shared_from_this();
  // A waiter whose wait was cancelled does not take the stream.
  while (!acceptBiWaiters_.empty() && !incomingBidi_.empty()) {
    auto waiter = std::move(acceptBiWaiters_.front());
    acceptBiWaiters_.pop_front();
    const auto& stream = incomingBidi_.front();
    if (!waiter.settle(QuicStreamPair{QuicSendStream(self, stream), QuicRecvStream(self, stream)})) continue;
    stream->accepted = true;
    giveBackStreamCredit(*stream);
    incomingBidi_.pop_front();
  }
  while (!acceptUniWaiters_.empty() && !incomingUni_.empty()) {
    auto waiter = std::move(acceptUniWaiters_.front());
    acceptUniWaiters_.pop_front();
    const auto& stream = incomingUni_.front();
    if (!waiter.settle(QuicRecvStream(self, stream))) continue;
    stream->accepted = true;
    giveBackStreamCredit(*stream);
    incomingUni_.pop_front();
  }
}

void QuicConnectionCore::giveBackStreamCredit(QuicStreamCore& stream) {
  // A stream the peer opened counts against its credit until we took it and its incoming
  // half ended; so unaccepted and unfinished streams bound what the peer can make us hold.
  const bool incomingDone = stream.finReceived || stream.resetCode || stream.stoppedHere || stream.closedInQuic;
  if (!stream.remoteOpened || !stream.accepted || !incomingDone || !conn_ || phase_ == Phase::closed) return;
  stream.remoteOpened = false;
  if (isBidi(stream.id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  }
}

int QuicConnectionCore::onStreamOpen(std::int64_t id) {
  QuicStreamCore& stream = streamFor(id);
  (isBidi(id) ? incomingBidi_ : incomingUni_).push_back(streams_[id]);
  (void)stream;
  loop_->post([weak = weak_from_this()] {
    auto connection = weak.lock();
    if (connection && connection->phase_ != Phase::closed) {
      connection->serveAccepts();
      connection->flush();
    }
  });
  return 0;
}

int QuicConnectionCore::onStreamData(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t size) {
  QuicStreamCore& stream = streamFor(id);
  stream.receivedTotal += size;
  if (stream.stoppedHere) {
    creditUpTo(stream, stream.receivedTotal);
  } else {
    if (stream.readHead > 0 && stream.readHead == stream.received.size()) {
      stream.received.clear();
      stream.readHead = 0;
    }
    stream.received.insert(stream.received.end(), data, data + size);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    stream.finReceived = true;
    giveBackStreamCredit(stream);
  }
  serveReads(stream);
  return 0;
}

void QuicConnectionCore::creditUpTo(QuicStreamCore& stream, std::uint64_t total) {
  if (total <= stream.creditedTotal) return;
  const std::uint64_t delta = total - stream.creditedTotal;
  stream.creditedTotal = total;
  if (!conn_ || phase_ == Phase::closed) return;
  if (!stream.closedInQuic) ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, delta);
  ngtcp2_conn_extend_max_offset(conn_, delta);
}

void QuicConnectionCore::serveReads(QuicStreamCore& stream) {
  auto take = [&](std::size_t count) {
    ByteBuffer bytes;
    if (stream.readHead == 0 && count == stream.received.size()) {
      // All that is held goes to the reader: hand over the buffer instead of a copy. A stream
      // that goes on starts its next buffer as large, so it does not grow it step by step.
      const std::size_t room = stream.received.capacity();
      bytes = ByteBuffer(std::move(stream.received));
      stream.received = Bytes();
      if (!stream.finReceived) stream.received.reserve(room);
    } else {
      bytes = ByteBuffer(Bytes(stream.received.begin() + static_cast<std::ptrdiff_t>(stream.readHead),
                               stream.received.begin() + static_cast<std::ptrdiff_t>(stream.readHead + count)));
      stream.readHead += count;
      if (stream.readHead == stream.received.size()) {
        stream.received.clear();
        stream.readHead = 0;
      } else if (stream.readHead > (64u << 10) && stream.readHead * 2 > stream.received.size()) {
        stream.received.erase(stream.received.begin(),
                              stream.received.begin() + static_cast<std::ptrdiff_t>(stream.readHead));
        stream.readHead = 0;
      }
    }
    stream.readTotal += count;
    creditUpTo(stream, stream.readTotal);
    return bytes;
  };
  auto endedError = [&]() -> QuicError {
    if (stream.resetCode) return {QuicError::Kind::reset, "the peer reset the stream", stream.resetCode, std::nullopt};
    if (stream.stoppedHere) return {QuicError::Kind::invalid, "reading was stopped", std::nullopt, std::nullopt};
    if (phase_ == Phase::closed && !stream.finReceived) return closedError();
    return {QuicError::Kind::endOfStream, "the stream ended early", std::nullopt, std::nullopt};
  };
  while (!stream.reads.empty()) {
    auto& request = stream.reads.front();
    const bool ended = stream.finReceived || stream.resetCode || stream.stoppedHere || phase_ == Phase::closed;
    if (stream.resetCode || stream.stoppedHere) {
      if (request.bytes) request.bytes->settle(std::unexpected(endedError()));
      if (request.some) request.some->settle(std::unexpected(endedError()));
      stream.reads.pop_front();
      continue;
    }
    if (request.kind == QuicStreamCore::Read::Kind::exact) {
      if (stream.unread() >= request.count) {
        request.bytes->settle(take(request.count));
      } else if (ended) {
        request.bytes->settle(std::unexpected(endedError()));
      } else {
        // The reader wants these bytes: let the peer send them even when they are more
        // than one window.
        creditUpTo(stream, stream.readTotal + request.count);
        return;
      }
    } else if (request.kind == QuicStreamCore::Read::Kind::some) {
      if (stream.unread() > 0) {
        request.some->settle(std::optional<ByteBuffer>(take(std::min(request.count, stream.unread()))));
      } else if (stream.finReceived) {
        request.some->settle(std::optional<ByteBuffer>());
      } else if (ended) {
        request.some->settle(std::unexpected(endedError()));
      } else {
        return;
      }
    } else {
      if (stream.unread() > request.count) {
        request.bytes->settle(quicFailure(QuicError::Kind::tooLong, "the stream is longer than " +
                                                                      std::to_string(request.count) + " bytes"));
        stream.reads.pop_front();
        stopReading(stream, 0);
        return;
      }
      if (stream.finReceived) {
        request.bytes->settle(take(stream.unread()));
      } else if (ended) {
        request.bytes->settle(std::unexpected(endedError()));
      } else {
        // Everything so far is held for the reader, up to its limit: give the peer room
        // for the rest.
        creditUpTo(stream, stream.receivedTotal);
        return;
      }
    }
    stream.reads.pop_front();
  }
}

void QuicConnectionCore::forgetIfDone(QuicStreamCore& stream) {
  // ngtcp2 may keep a finished incoming stream to itself; once its reader has everything
  // the table lets go of it (the handles keep what they still use).
  if (phase_ == Phase::closed || stream.localSend || !stream.accepted || !stream.reads.empty()) return;
  const bool finished = (stream.finReceived && stream.unread() == 0) || stream.resetCode || stream.stoppedHere;
  if (finished) streams_.erase(stream.id);
}

void QuicConnectionCore::read(QuicStreamCore& stream, QuicStreamCore::Read request) {
  if (!stream.localRecv) {
    auto failure = quicFailure(QuicError::Kind::invalid, "the stream cannot be read");
    if (request.bytes) request.bytes->settle(failure);
    if (request.some) request.some->settle(failure);
    return;
  }
  stream.reads.push_back(std::move(request));
  serveReads(stream);
  flush();
  forgetIfDone(stream);
}

void QuicConnectionCore::stopReading(QuicStreamCore& stream, std::uint64_t code) {
  if (stream.stoppedHere) return;
  stream.stoppedHere = true;
  stream.received.clear();
  stream.readHead = 0;
  creditUpTo(stream, stream.receivedTotal);
  if (conn_ && phase_ != Phase::closed && !stream.closedInQuic && !stream.finReceived) {
    ngtcp2_conn_shutdown_stream_read(conn_, stream.id, code);
  }
  giveBackStreamCredit(stream);
  serveReads(stream);
  flush();
}

void QuicConnectionCore::markReady(QuicStreamCore& stream) {
  if (stream.readyKey || stream.sendClosed) return;
  const bool hasWork = stream.sentOffset < stream.writtenOffset || (stream.finRequested && !stream.finSent);
  if (!hasWork) return;
  stream.readyKey = std::make_tuple(-static_cast<std::int64_t>(stream.priority), readySequence_++, stream.id);
  ready_.emplace(*stream.readyKey, &stream);
}

void QuicConnectionCore::unready(QuicStreamCore& stream) {
  if (!stream.readyKey) return;
  ready_.erase(*stream.readyKey);
  stream.readyKey.reset();
}

void QuicConnectionCore::updatePending(QuicStreamCore& stream) {
  // Until the end was acknowledged (or the stream reset or stopped) something is still owed.
  stream.pending.store(!stream.sendClosed);
}

void QuicConnectionCore::settleTaken(QuicStreamCore& stream) {
  // A write is taken once the peer's stream window covers it: the writer waits for a slow
  // reader, not for the congestion window.
  if (!conn_ || phase_ == Phase::closed) return;
  const std::uint64_t covered = stream.sentOffset + ngtcp2_conn_get_max_stream_data_left(conn_, stream.id);
  for (std::size_t i = stream.sentChunks; i < stream.chunks.size(); ++i) {
    auto& chunk = stream.chunks[i];
    if (chunk.endOffset > covered) break;
    if (chunk.done) {
      chunk.done->settle({});
      chunk.done.reset();
    }
  }
}

void QuicConnectionCore::write(QuicStreamCore& stream, ByteBuffer bytes, FirstAnswer<QuicResult<void>>::Producer done) {
  if (phase_ == Phase::closed) {
    done.settle(std::unexpected(closedError()));
    return;
  }
  if (stream.stopCode) {
    done.settle(quicFailure(QuicError::Kind::stopped, "the peer stopped the stream", stream.stopCode));
    return;
  }
  if (stream.resetHere) {
    done.settle(quicFailure(QuicError::Kind::reset, "the stream was reset"));
    return;
  }
  if (!stream.localSend || stream.finRequested || stream.sendClosed) {
    done.settle(quicFailure(QuicError::Kind::finished, "the stream was finished"));
    return;
  }
  if (bytes.empty()) {
    done.settle({});
    return;
  }
  stream.writtenOffset += bytes.size();
  stream.chunks.push_back({std::move(bytes), stream.writtenOffset, std::move(done)});
  markReady(stream);
  updatePending(stream);
  flush();
}

void QuicConnectionCore::finish(QuicStreamCore& stream) {
  if (phase_ == Phase::closed || stream.finRequested || stream.resetHere || stream.sendClosed || !stream.localSend) {
    return;
  }
  stream.finRequested = true;
  markReady(stream);
  updatePending(stream);
  flush();
}

void QuicConnectionCore::setPriority(QuicStreamCore& stream, std::int32_t priority) {
  stream.priority = priority;
  if (stream.readyKey) {
    auto sequence = std::get<1>(*stream.readyKey);
    ready_.erase(*stream.readyKey);
    stream.readyKey = std::make_tuple(-static_cast<std::int64_t>(priority), sequence, stream.id);
    ready_.emplace(*stream.readyKey, &stream);
  }
}

void QuicConnectionCore::resetStream(QuicStreamCore& stream, std::uint64_t code) {
  if (stream.sendClosed || stream.resetHere || !stream.localSend) return;
  stream.resetHere = true;
  if (conn_ && phase_ != Phase::closed && !stream.closedInQuic) ngtcp2_conn_shutdown_stream_write(conn_, stream.id, code);
  failSend(stream, QuicError{QuicError::Kind::reset, "the stream was reset", code, std::nullopt});
  flush();
}

void QuicConnectionCore::failSend(QuicStreamCore& stream, const QuicError& error) {
  unready(stream);
  for (auto& chunk : stream.chunks) {
    if (chunk.done) chunk.done->settle(std::unexpected(error));
  }
  stream.chunks.clear();
  stream.sentChunks = 0;
  if (!stream.sendClosed) {
    stream.sendClosed = true;
    settleStopped(stream);
  }
  updatePending(stream);
}

void QuicConnectionCore::settleStopped(QuicStreamCore& stream) {
  // A settled waiter may ask hasPendingData() at once from another thread: the answer has to
  // be current before anyone is woken.
  updatePending(stream);
  auto waiters = std::move(stream.stoppedWaiters);
  stream.stoppedWaiters.clear();
  for (auto& waiter : waiters) {
    if (stream.stopCode) {
      waiter.settle(std::optional<std::uint64_t>(stream.stopCode));
    } else if (stream.resetHere) {
      waiter.settle(quicFailure(QuicError::Kind::reset, "the stream was reset"));
    } else if (stream.finSent && stream.ackedOffset >= stream.writtenOffset) {
      waiter.settle(std::optional<std::uint64_t>());
    } else {
      waiter.settle(std::unexpected(closedError()));
    }
  }
}

void QuicConnectionCore::waitStopped(QuicStreamCore& stream,
                                     FirstAnswer<QuicResult<std::optional<std::uint64_t>>>::Producer answer) {
  stream.stoppedWaiters.push_back(std::move(answer));
  if (stream.sendClosed || phase_ == Phase::closed) settleStopped(stream);
}

int QuicConnectionCore::onStreamAcked(std::int64_t id, std::uint64_t offset, std::uint64_t length) {
  QuicStreamCore* stream = findStream(id);
  if (!stream) return 0;
  stream->ackedOffset = std::max(stream->ackedOffset, offset + length);
  if (probe_ && probe_->stream == id && stream->ackedOffset >= probe_->end) probe_->acked = true;
  while (!stream->chunks.empty() && stream->chunks.front().endOffset <= stream->ackedOffset) {
    if (stream->chunks.front().done) stream->chunks.front().done->settle({});
    stream->chunks.pop_front();
    if (stream->sentChunks > 0) --stream->sentChunks;
  }
  // A bidirectional stream closes only when both directions are done; its sending half is
  // taken as done when the end went out and everything before it was acknowledged.
  if (isBidi(id) && stream->finSent && stream->ackedOffset >= stream->writtenOffset && !stream->sendClosed) {
    stream->sendClosed = true;
    settleStopped(*stream);
  }
  updatePending(*stream);
  return 0;
}

int QuicConnectionCore::onStreamClose(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto stream = it->second;
  if (stream->localSend) countStreamLosses(*stream);
  stream->closedInQuic = true;
  // ngtcp2 answers a peer's STOP_SENDING by resetting the stream with the peer's code, and
  // reports it only here: a sending half that was neither delivered nor reset by us was
  // stopped by the peer.
  const bool delivered = stream->finSent && stream->ackedOffset >= stream->writtenOffset;
  if (stream->localSend && !stream->sendClosed && !stream->resetHere && !delivered &&
      (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
    onStreamStopSending(id, code);
  }
  if (stream->localSend && !stream->sendClosed) {
    if (!stream->stopCode && !stream->resetHere && stream->finSent) stream->ackedOffset = stream->writtenOffset;
    stream->chunks.clear();
    stream->sentChunks = 0;
    unready(*stream);
    stream->sendClosed = true;
    settleStopped(*stream);
    updatePending(*stream);
  }
  if (stream->localRecv && !stream->finReceived && !stream->resetCode && !stream->stoppedHere) {
    stream->resetCode = 0;
  }
  serveReads(*stream);
  streams_.erase(it);
  giveBackStreamCredit(*stream);
  return 0;
}

int QuicConnectionCore::onStreamReset(std::int64_t id, std::uint64_t code) {
  QuicStreamCore* stream = findStream(id);
  if (!stream) return 0;
  stream->resetCode = code;
  stream->received.clear();
  stream->readHead = 0;
  creditUpTo(*stream, stream->receivedTotal);
  giveBackStreamCredit(*stream);
  serveReads(*stream);
  return 0;
}

int QuicConnectionCore::onStreamStopSending(std::int64_t id, std::uint64_t code) {
  QuicStreamCore* stream = findStream(id);
  if (!stream || stream->sendClosed) return 0;
  stream->stopCode = code;
  failSend(*stream, QuicError{QuicError::Kind::stopped, "the peer stopped the stream", code, std::nullopt});
  return 0;
}

}  // namespace tavrel::quic
