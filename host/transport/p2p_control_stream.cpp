#include "host/transport/p2p_control_stream.h"

#include "base/check.h"
#include "core/logging/peer_line_budget.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/file_stream_framing.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"
#include "host/transport/printable_peer_name.h"

namespace tavrel {

namespace {

constexpr std::uint64_t stopCodeRefused = 0;
constexpr std::uint64_t stopCodeBroken = 1;
constexpr std::size_t frameLengthBytes = 4;
constexpr std::size_t digestBytes = 32;

std::uint32_t littleEndian32(const ByteBuffer& bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

P2PControlStream::P2PControlStream(SerialExecutor& queue, QueueFactory& queues, HostClientID id,
                                   std::shared_ptr<P2PConnection> connection, std::string remoteEndpointID,
                                   Callbacks callbacks)
    : queue_(queue),
      queues_(queues),
      id_(id),
      connection_(std::move(connection)),
      remoteEndpointID_(std::move(remoteEndpointID)),
      callbacks_(std::move(callbacks)),
      path_(std::make_shared<P2PPathTracker>(queue, id, connection_, callbacks_.path)) {}

P2PControlStream::~P2PControlStream() {
  if (heartbeatTimer_) heartbeatTimer_->cancel();
}

const std::string& P2PControlStream::peerName() const {
  requireOn(queue_);
  return peerName_;
}

// ---------------------------------------------------------------------------------------
// Opening and ending

void P2PControlStream::begin() {
  requireOn(queue_);
  queue_.postAfter(TavrelP2PConstants::controlStreamAcceptTimeout, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->controlStreamDeadline();
  });
  spawn(queue_, watchClosed(weak_from_this(), connection_));
  spawn(queue_, acceptControlStream(shared_from_this()));
}

Task<void> P2PControlStream::watchClosed(std::weak_ptr<P2PControlStream> weak,
                                         std::shared_ptr<P2PConnection> connection) {
  const auto reason = co_await connection->closed();
  if (!reason) co_return;
  auto self = weak.lock();
  if (!self) co_return;
  const std::string text = reason->text();
  self->requestEnd(text.empty() ? std::string("Connection closed") : text);
}

Task<void> P2PControlStream::acceptControlStream(std::shared_ptr<P2PControlStream> self) {
  auto pair = co_await self->connection_->acceptBi();
  if (!pair) {
    TavrelLogSink::emit("TavrelMac:client=%@ p2p acceptBi failed — %@", self->id_.shortID(),
                        pair.error().description());
    self->requestEnd("acceptBi failed");
    co_return;
  }
  (void)pair->send->setPriority(TavrelP2PConstants::StreamPriority::control);
  if (self->ended_) {
    TavrelLogSink::emit("TavrelMac:client=%@ p2p dropped before its control stream opened", self->id_.shortID());
    co_return;
  }
  self->attach(*pair);
}

void P2PControlStream::controlStreamDeadline() {
  requireOn(queue_);
  if (controlSend_) return;
  requestEnd("no control stream after " +
             std::to_string(static_cast<int>(TavrelP2PConstants::controlStreamAcceptTimeout)) + "s");
}

void P2PControlStream::attach(const P2PStreamPair& pair) {
  requireOn(queue_);
  controlSend_ = pair.send;
  controlRecv_ = pair.recv;
  const double now = queue_.clock().monotonicNow();
  connectedAt_ = now;
  lastInboundAt_.reset();
  heartbeatTimer_ = std::make_unique<RepeatingTimer>(queue_);
  heartbeatTimer_->schedule(TavrelConstants::connectionPingInterval, TavrelConstants::connectionPingInterval,
                            [weak = weak_from_this()] {
                              if (auto self = weak.lock()) self->heartbeatTick();
                            });
  path_->start(now);
  startInboundReaders();
}

void P2PControlStream::requestEnd(const std::string& reason) {
  requireOn(queue_);
  if (!ended_ && callbacks_.onEndRequested) callbacks_.onEndRequested(reason);
}

void P2PControlStream::end() {
  requireOn(queue_);
  if (ended_) return;
  ended_ = true;
  if (heartbeatTimer_) heartbeatTimer_->cancel();
  path_->end();
}

void P2PControlStream::closeConnection(const std::optional<std::string>& reason) {
  requireOn(queue_);
  const P2PConnectionTotals totals = connection_->totals();
  // Every dial ends here: over all peers the lines of the ends are budgeted.
  static PeerLineBudget endLines("p2p connection end");
  TavrelLogSink::GateScope gate(&endLines);
  TavrelLogSink::emit("TavrelMac:client=%@ p2p totals tx=%lld rx=%lld lost=%lld", id_.shortID(), totals.udpTx,
                      totals.udpRx, totals.lostPackets);
  if (reason) TavrelLogSink::emit("TavrelMac:client=%@ p2p drop — %@", id_.shortID(), *reason);
  const std::string text = reason.value_or("bye");
  connection_->close(0, asBytes(text));
}

void P2PControlStream::heartbeatTick() {
  requireOn(queue_);
  if (ended_) return;
  const double now = queue_.clock().monotonicNow();
  const double reference = lastInboundAt_.value_or(connectedAt_.value_or(now));
  // Until its first message a client may still be setting its session up; a viewer that said
  // it went to the background pings rarely.
  const double limit = !lastInboundAt_            ? TavrelP2PConstants::sessionReadyTimeout
                       : viewerAnnouncedInactive_ ? TavrelP2PConstants::backgroundedViewerTimeout
                                                  : TavrelConstants::connectionPingTimeout;
  if (now - reference > limit) {
    requestEnd(viewerAnnouncedInactive_ ? "Heartbeat timed out (backgrounded viewer)" : "Heartbeat timed out");
    return;
  }
  send(TavrelMessage(msg::Ping{}));
}

// ---------------------------------------------------------------------------------------
// Sending

std::optional<std::uint64_t> P2PControlStream::send(const TavrelMessage& message) {
  requireOn(queue_);
  if (ended_ || !controlSend_) return std::nullopt;
  Bytes payload;
  const bool clipboard = message.is<msg::ClipboardText>();
  if (clipboard) {
    // The kind byte, then the whole message with its own type byte.
    const Bytes body = TavrelBinaryCodec::encode(message);
    payload.reserve(body.size() + 1);
    payload.push_back(static_cast<std::uint8_t>(TavrelP2PConstants::UniStreamKind::clipboardText));
    payload.insert(payload.end(), body.begin(), body.end());
  } else {
    payload = TavrelBinaryCodec::encodeWithLengthPrefix(message);
  }
  // A client that stops reading must not make the host hold its messages without end.
  if (pendingSendBytes_ + payload.size() > maxPendingSendBytes) {
    TavrelLogSink::emit("TavrelMac:client=%@ p2p send backlog of %llu bytes over the cap — client stalled",
                        id_.shortID(), static_cast<unsigned long long>(pendingSendBytes_ + payload.size()));
    requestEnd("Send backlog full");
    return std::nullopt;
  }
  pendingSendBytes_ += payload.size();
  if (clipboard) {
    // Clipboard text travels on a stream of its own, below everything else, one at a time.
    FirstAnswer<bool> ended(false);
    auto previous = std::exchange(clipboardUniChain_, ended);
    spawn(queue_, sendClipboardStream(shared_from_this(), std::move(previous), ended.producer(),
                                      ByteBuffer(std::move(payload))));
    return std::nullopt;
  }
  controlFrames_.push_back(std::move(payload));
  const std::uint64_t sequence = ++controlFramesQueued_;
  if (!controlWriterRunning_) {
    controlWriterRunning_ = true;
    spawn(queue_, writeControlFrames(shared_from_this()));
  }
  return sequence;
}

Task<void> P2PControlStream::sendClipboardStream(std::shared_ptr<P2PControlStream> self,
                                                 std::optional<FirstAnswer<bool>> previous,
                                                 FirstAnswer<bool>::Producer ended, ByteBuffer payload) {
  if (previous) {
    const bool before = co_await *previous;
    (void)before;
  }
  Task<void> sending =
      P2PMediaRoute::sendOneShot(self->connection_, payload, TavrelP2PConstants::StreamPriority::clipboard);
  co_await std::move(sending);
  self->pendingSendBytes_ -= payload.size();
  ended.settle(true);
}

Task<void> P2PControlStream::writeControlFrames(std::shared_ptr<P2PControlStream> self) {
  while (!self->controlFrames_.empty()) {
    ByteBuffer frame(std::move(self->controlFrames_.front()));
    self->controlFrames_.pop_front();
    auto written = co_await self->controlSend_->writeAll(frame);
    self->pendingSendBytes_ -= frame.size();
    if (!written) self->requestEnd("Control send failed");
    const std::uint64_t done = ++self->controlFramesWritten_;
    auto& watchers = self->writeWatchers_;
    while (!watchers.empty() && watchers.begin()->first <= done) {
      watchers.begin()->second.settle(written.has_value());
      watchers.erase(watchers.begin());
    }
  }
  self->controlWriterRunning_ = false;
}

void P2PControlStream::stop(const std::string& reason) {
  requireOn(queue_);
  if (ended_) return;
  TavrelLogSink::emit("TavrelMac:client=%@ stop — %@", id_.shortID(), reason);
  const auto sequence = send(msg::StopStream{reason});
  FirstAnswer<bool> written(false);
  if (sequence) {
    writeWatchers_.emplace(*sequence, written.producer());
  } else {
    written.settle(false);
  }
  // A client that never reads would hold its write forever: give up on it in time for the
  // end to come no later than stopClientLimit after this call.
  written.settleAfter(queue_, stopClientLimit - stopClientGrace, false);
  spawn(queue_, endStopped(weak_from_this(), written, reason));
}

Task<void> P2PControlStream::endStopped(std::weak_ptr<P2PControlStream> weak, FirstAnswer<bool> written,
                                        std::string reason) {
  co_await written;
  co_await sleep(stopClientGrace);
  if (auto self = weak.lock()) self->requestEnd("Stopped: " + reason);
}

// ---------------------------------------------------------------------------------------
// What the client sends: its control stream, its unidirectional streams and its datagrams.

void P2PControlStream::startInboundReaders() {
  requireOn(queue_);
  const std::weak_ptr<P2PControlStream> weak = weak_from_this();
  cameraReorder_ = VideoUniReorderBuffer::make(TavrelMessageType::cameraFrame, "quolm.tavrel.p2p.camera",
                                               "client=" + id_.shortID() + " camera", queues_, queue_.clock());
  cameraReorder_->setMaxPendingBytes(maxCameraBytesWaiting);
  cameraReorder_->setFrameHandler([weak](VideoFrameData frame) {
    auto self = weak.lock();
    if (self && self->callbacks_.onMessage)
      self->callbacks_.onMessage(TavrelMessage(msg::CameraFrame{std::move(frame)}));
  });
  cameraReorder_->setReorderGapHandler([weak] {
    auto self = weak.lock();
    if (self && self->callbacks_.onCameraReorderGap) self->callbacks_.onCameraReorderGap();
  });
  cameraReorder_->setAwaitingKeyframeProvider([weak] {
    auto self = weak.lock();
    return self && self->callbacks_.isCameraAwaitingKeyframe && self->callbacks_.isCameraAwaitingKeyframe();
  });
  spawn(queue_, readControlStream(weak, controlRecv_));
  spawn(queue_, acceptUniStreams(shared_from_this()));
  spawn(queue_, readDatagrams(shared_from_this()));
}

Task<void> P2PControlStream::readControlStream(std::weak_ptr<P2PControlStream> weak,
                                               std::shared_ptr<P2PRecvStream> recv) {
  while (true) {
    auto header = co_await recv->readExact(frameLengthBytes);
    if (!header) break;
    const std::uint32_t length = littleEndian32(*header);
    if (length == 0 || length > static_cast<std::uint64_t>(TavrelConstants::maxTCPFrameBytes)) break;
    auto body = co_await recv->readExact(length);
    if (!body) break;
    auto self = weak.lock();
    if (!self) co_return;
    // Through the queue, behind whatever it holds already: bodies are handled in order.
    self->queue_.post([weak, body = std::move(*body)] {
      if (auto stream = weak.lock()) stream->handleStreamMessage(body);
    });
  }
  auto self = weak.lock();
  if (!self) co_return;
  self->queue_.post([weak] {
    if (auto stream = weak.lock()) stream->requestEnd("Control stream ended");
  });
}

void P2PControlStream::handleStreamMessage(const ByteBuffer& body) {
  requireOn(queue_);
  if (ended_) return;
  auto decoded = TavrelBinaryCodec::decode(body);
  if (!decoded) {
    if (decoded.error().kind == TavrelProtocolError::Kind::unsupportedMessageType) {
      TavrelLogSink::emit("TavrelMac:client=%@ ignore unsupported control opcode=0x%02x", id_.shortID(),
                          static_cast<unsigned>(body.empty() ? 0 : body[0]));
      return;
    }
    requestEnd("Protocol error");
    return;
  }
  const TavrelMessage& message = *decoded;
  lastInboundAt_ = queue_.clock().monotonicNow();
  if (message.is<msg::PairingHello>() || message.is<msg::PairingConfirm>()) {
    TavrelLogSink::emit("TavrelMac:client=%@ p2p pairing request refused — nearby pairing is Wi‑Fi only",
                        id_.shortID());
    requestEnd("Pairing request over Remote");
    return;
  }
  if (message.is<msg::Ping>()) {
    send(TavrelMessage(msg::Pong{}));
  } else if (const auto* caps = message.getIf<msg::ClientCaps>()) {
    // The client's own texts: made printable and cut before they are kept or logged.
    peerName_ = printablePeerName(caps->caps.deviceName, peerNameShownCharacters);
    const auto& claimed = caps->caps.p2pEndpointID;
    const std::string endpoint = claimed ? printablePeerName(claimed->substr(0, 12), 12) : "?";
    TavrelLogSink::emit("TavrelMac:client=%@ p2p caps device=%@ endpoint=%@", id_.shortID(), peerName_, endpoint);
    if (callbacks_.onPeerNameChanged) callbacks_.onPeerNameChanged();
  } else if (const auto* viewer = message.getIf<msg::ViewerState>()) {
    viewerAnnouncedInactive_ = !viewer->active;
  }
  deliverInbound(message);
}

void P2PControlStream::deliverInbound(const TavrelMessage& message) {
  requireOn(queue_);
  if (callbacks_.onMessage) callbacks_.onMessage(message);
}

Task<void> P2PControlStream::acceptUniStreams(std::shared_ptr<P2PControlStream> self) {
  while (true) {
    auto stream = co_await self->connection_->acceptUni();
    if (!stream) co_return;
    const std::uint64_t sequence = self->nextInboundUniSequence_++;
    if (self->openInboundUnis_ >= maxInboundUniStreams) {
      // A client that opens streams faster than they end gets the extra ones refused, so that
      // one peer cannot hold an unbounded number of readers and buffers.
      if (!self->loggedInboundUniCap_) {
        TavrelLogSink::emit("TavrelMac:client=%@ p2p inbound streams at the cap of %d — refusing more",
                            self->id_.shortID(), maxInboundUniStreams);
        self->loggedInboundUniCap_ = true;
      }
      (void)(*stream)->stop(stopCodeRefused);
      self->cameraReorder_->resolveSlot(sequence);
      continue;
    }
    ++self->openInboundUnis_;
    spawn(self->queue_, handleUniStream(self, std::move(*stream), sequence));
  }
}

Task<void> P2PControlStream::handleUniStream(std::shared_ptr<P2PControlStream> self,
                                             std::shared_ptr<P2PRecvStream> stream, std::uint64_t sequence) {
  struct Slot {
    std::shared_ptr<P2PControlStream> owner;
    ~Slot() { --owner->openInboundUnis_; }
  } slot{self};
  const auto& reorder = self->cameraReorder_;
  auto kindByte = co_await stream->readExact(1);
  if (!kindByte) {
    (void)stream->stop(stopCodeRefused);
    reorder->resolveSlot(sequence);
    co_return;
  }
  using Kind = TavrelP2PConstants::UniStreamKind;
  const auto kind = TavrelP2PConstants::uniStreamKind((*kindByte)[0]);
  if (kind == Kind::micBundle) {
    reorder->resolveSlot(sequence);
    auto body = co_await stream->readToEnd(maxMicBundleBytes);
    if (!body) {
      (void)stream->stop(stopCodeBroken);
      co_return;
    }
    auto decoded = TavrelBinaryCodec::decode(*body);
    if (!decoded || !decoded->is<msg::MicBundle>()) {
      (void)stream->stop(stopCodeBroken);
      co_return;
    }
    self->deliverInbound(*decoded);
    co_return;
  }
  if (kind == Kind::cameraFrame) {
    auto body = co_await readCameraBody(self, stream);
    if (!body) {
      (void)stream->stop(stopCodeBroken);
      reorder->resolveSlot(sequence);
      co_return;
    }
    reorder->handleFrameBody(std::move(*body), sequence);
    co_return;
  }
  if (kind == Kind::fileBody) {
    reorder->resolveSlot(sequence);
    const bool received = co_await receiveFileBody(self, stream);
    if (!received) (void)stream->stop(stopCodeBroken);
    co_return;
  }
  // Video, desk, backdrop, clipboard and audio streams go only from the host to a client.
  (void)stream->stop(stopCodeRefused);
  reorder->resolveSlot(sequence);
}

Task<std::optional<ByteBuffer>> P2PControlStream::readCameraBody(std::shared_ptr<P2PControlStream> self,
                                                                std::shared_ptr<P2PRecvStream> stream) {
  // The pieces are charged while they are read and given back once the body is handed on.
  struct Charge {
    std::shared_ptr<P2PControlStream> owner;
    std::size_t bytes = 0;
    ~Charge() { owner->cameraBytesInFlight_ -= bytes; }
  } charge{self};
  std::vector<ByteBuffer> pieces;
  while (true) {
    auto piece = co_await stream->readSome(256 * 1024);
    if (!piece) co_return std::nullopt;
    if (!*piece) break;
    const std::size_t size = (**piece).size();
    if (charge.bytes + size > maxCameraFrameBytes || self->cameraBytesInFlight_ + size > maxCameraBytesInFlight) {
      if (!self->loggedCameraBudget_) {
        TavrelLogSink::emit("TavrelMac:client=%@ p2p camera frames in flight past %d bytes — stopping the stream",
                            self->id_.shortID(), maxCameraBytesInFlight);
        self->loggedCameraBudget_ = true;
      }
      co_return std::nullopt;
    }
    self->cameraBytesInFlight_ += size;
    charge.bytes += size;
    pieces.push_back(std::move(**piece));
  }
  if (pieces.size() == 1) co_return std::move(pieces.front());
  ByteBuffer::Draft whole(charge.bytes);
  std::size_t at = 0;
  for (const auto& piece : pieces) {
    std::copy(piece.begin(), piece.end(), whole.bytes().begin() + static_cast<std::ptrdiff_t>(at));
    at += piece.size();
  }
  co_return std::move(whole).finish();
}

Task<bool> P2PControlStream::receiveFileBody(std::shared_ptr<P2PControlStream> self,
                                             std::shared_ptr<P2PRecvStream> stream) {
  auto header = co_await stream->readExact(16);
  if (!header) co_return false;
  const auto transferID = FileStreamFraming::parseTransferID(*header);
  if (!transferID) co_return false;
  std::uint64_t offset = 0;
  while (true) {
    auto tagByte = co_await stream->readExact(1);
    if (!tagByte) break;
    const auto tag = FileStreamFraming::parseTag(*tagByte);
    if (!tag) break;
    if (*tag == FileStreamFraming::Tag::chunk) {
      auto lengthBytes = co_await stream->readExact(frameLengthBytes);
      if (!lengthBytes) break;
      const auto length = FileStreamFraming::parseChunkLength(*lengthBytes, TavrelConstants::fileChunkBytesP2P);
      if (!length) break;
      auto chunk = co_await stream->readExact(*length);
      if (!chunk) break;
      self->deliverInbound(TavrelMessage(msg::FileChunk{*transferID, offset, chunk->toBytes()}));
      offset += *length;
      continue;
    }
    if (*tag == FileStreamFraming::Tag::end) {
      auto digest = co_await stream->readExact(digestBytes);
      if (!digest) break;
      self->deliverInbound(TavrelMessage(msg::FileEnd{*transferID, digest->toBytes()}));
      co_return true;
    }
    self->deliverInbound(TavrelMessage(msg::FileEnd{*transferID, Bytes{}}));
    co_return true;
  }
  // Broken off without its end frame: an empty digest tells the receiver the file is incomplete.
  self->deliverInbound(TavrelMessage(msg::FileEnd{*transferID, Bytes{}}));
  co_return false;
}

Task<void> P2PControlStream::readDatagrams(std::shared_ptr<P2PControlStream> self) {
  while (true) {
    auto datagram = co_await self->connection_->readDatagram();
    if (!datagram) co_return;
    if (datagram->empty() ||
        (*datagram)[0] != static_cast<std::uint8_t>(TavrelP2PConstants::UniStreamKind::micBundle)) {
      continue;
    }
    auto decoded = TavrelBinaryCodec::decode(datagram->slice(1));
    if (!decoded || !decoded->is<msg::MicBundle>()) continue;
    self->deliverInbound(*decoded);
  }
}

}  // namespace tavrel
