#include "platform/p2p/quic/quic_connection.h"

#include "platform/p2p/quic/quic_connection_core.h"
#include "platform/p2p/quic/quic_io_loop.h"

namespace tavrel::quic {
namespace {

QuicError gone() { return QuicError{QuicError::Kind::endpointClosed, "the endpoint is closed", std::nullopt, std::nullopt}; }
QuicError noStream() { return QuicError{QuicError::Kind::invalid, "no stream", std::nullopt, std::nullopt}; }

}  // namespace

// ---- Send stream ----

QuicSendStream::QuicSendStream(std::shared_ptr<QuicConnectionCore> connection, std::shared_ptr<QuicStreamCore> stream)
    : connection_(std::move(connection)), stream_(std::move(stream)) {}

std::int64_t QuicSendStream::id() const { return stream_ ? stream_->id : -1; }

FirstAnswer<QuicResult<void>> QuicSendStream::writeAll(ByteBuffer bytes) {
  FirstAnswer<QuicResult<void>> answer{std::unexpected(gone())};
  if (!stream_) {
    answer.settle(std::unexpected(noStream()));
    return answer;
  }
  stream_->callsInFlight.fetch_add(1);
  connection_->submit([connection = connection_, stream = stream_, bytes = std::move(bytes),
                             done = answer.producer()]() mutable {
    connection->write(*stream, std::move(bytes), std::move(done));
    stream->callsInFlight.fetch_sub(1);
  });
  return answer;
}

void QuicSendStream::setPriority(std::int32_t priority) {
  if (!stream_) return;
  connection_->submit([connection = connection_, stream = stream_, priority] {
    connection->setPriority(*stream, priority);
  });
}

QuicResult<void> QuicSendStream::finish() {
  if (!stream_) return std::unexpected(noStream());
  if (stream_->finishCalled.exchange(true)) return quicFailure(QuicError::Kind::finished, "the stream was finished before");
  stream_->callsInFlight.fetch_add(1);
  connection_->submit([connection = connection_, stream = stream_] {
    connection->finish(*stream);
    stream->callsInFlight.fetch_sub(1);
  });
  return {};
}

void QuicSendStream::reset(std::uint64_t code) {
  if (!stream_) return;
  connection_->submit([connection = connection_, stream = stream_, code] {
    connection->resetStream(*stream, code);
  });
}

FirstAnswer<QuicResult<std::optional<std::uint64_t>>> QuicSendStream::stopped() {
  FirstAnswer<QuicResult<std::optional<std::uint64_t>>> answer{std::unexpected(gone())};
  if (!stream_) {
    answer.settle(std::unexpected(noStream()));
    return answer;
  }
  connection_->submit([connection = connection_, stream = stream_, done = answer.producer()]() mutable {
    connection->waitStopped(*stream, std::move(done));
  });
  return answer;
}

bool QuicSendStream::hasPendingData() const {
  if (!stream_ || connection_->isClosed()) return false;
  return stream_->callsInFlight.load() > 0 || stream_->pending.load();
}

// ---- Receive stream ----

QuicRecvStream::QuicRecvStream(std::shared_ptr<QuicConnectionCore> connection, std::shared_ptr<QuicStreamCore> stream)
    : connection_(std::move(connection)), stream_(std::move(stream)) {}

std::int64_t QuicRecvStream::id() const { return stream_ ? stream_->id : -1; }

FirstAnswer<QuicResult<ByteBuffer>> QuicRecvStream::readExact(std::size_t count) {
  FirstAnswer<QuicResult<ByteBuffer>> answer{std::unexpected(gone())};
  if (!stream_) {
    answer.settle(std::unexpected(noStream()));
    return answer;
  }
  connection_->submit([connection = connection_, stream = stream_, count, done = answer.producer()]() mutable {
    connection->read(*stream, {QuicStreamCore::Read::Kind::exact, count, std::move(done), std::nullopt});
  });
  return answer;
}

FirstAnswer<QuicResult<ByteBuffer>> QuicRecvStream::readToEnd(std::size_t limit) {
  FirstAnswer<QuicResult<ByteBuffer>> answer{std::unexpected(gone())};
  if (!stream_) {
    answer.settle(std::unexpected(noStream()));
    return answer;
  }
  connection_->submit([connection = connection_, stream = stream_, limit, done = answer.producer()]() mutable {
    connection->read(*stream, {QuicStreamCore::Read::Kind::toEnd, limit, std::move(done), std::nullopt});
  });
  return answer;
}

FirstAnswer<QuicResult<std::optional<ByteBuffer>>> QuicRecvStream::readSome(std::size_t maxBytes) {
  FirstAnswer<QuicResult<std::optional<ByteBuffer>>> answer{std::unexpected(gone())};
  if (!stream_) {
    answer.settle(std::unexpected(noStream()));
    return answer;
  }
  connection_->submit([connection = connection_, stream = stream_, maxBytes,
                             done = answer.producer()]() mutable {
    connection->read(*stream, {QuicStreamCore::Read::Kind::some, maxBytes, std::nullopt, std::move(done)});
  });
  return answer;
}

void QuicRecvStream::stop(std::uint64_t code) {
  if (!stream_) return;
  connection_->submit([connection = connection_, stream = stream_, code] {
    connection->stopReading(*stream, code);
  });
}

// ---- Connection ----

QuicConnection::QuicConnection(std::shared_ptr<QuicConnectionCore> core) : core_(std::move(core)) {}

const std::string& QuicConnection::remoteIdentifier() const {
  static const std::string kNone;
  return core_ ? core_->remoteIdentifier() : kNone;
}

const Bytes& QuicConnection::alpn() const {
  static const Bytes kNone;
  return core_ ? core_->alpn() : kNone;
}

std::string QuicConnection::remoteAddress() const { return core_ ? core_->remoteAddressText() : std::string(); }

FirstAnswer<QuicResult<QuicStreamPair>> QuicConnection::openBi() {
  FirstAnswer<QuicResult<QuicStreamPair>> answer{std::unexpected(gone())};
  if (!core_) return answer;
  core_->submit([core = core_, done = answer.producer()]() mutable {
    core->openStream(true, std::move(done), std::nullopt);
  });
  return answer;
}

FirstAnswer<QuicResult<QuicSendStream>> QuicConnection::openUni() {
  FirstAnswer<QuicResult<QuicSendStream>> answer{std::unexpected(gone())};
  if (!core_) return answer;
  core_->submit([core = core_, done = answer.producer()]() mutable {
    FirstAnswer<QuicResult<QuicStreamPair>> unused{std::unexpected(gone())};
    core->openStream(false, unused.producer(), std::move(done));
  });
  return answer;
}

FirstAnswer<QuicResult<QuicStreamPair>> QuicConnection::acceptBi() {
  FirstAnswer<QuicResult<QuicStreamPair>> answer{std::unexpected(gone())};
  if (!core_) return answer;
  core_->submit([core = core_, done = answer.producer()]() mutable {
    core->acceptStream(true, std::move(done), std::nullopt);
  });
  return answer;
}

FirstAnswer<QuicResult<QuicRecvStream>> QuicConnection::acceptUni() {
  FirstAnswer<QuicResult<QuicRecvStream>> answer{std::unexpected(gone())};
  if (!core_) return answer;
  core_->submit([core = core_, done = answer.producer()]() mutable {
    core->acceptStream(false, std::nullopt, std::move(done));
  });
  return answer;
}

FirstAnswer<QuicResult<ByteBuffer>> QuicConnection::readDatagram() {
  FirstAnswer<QuicResult<ByteBuffer>> answer{std::unexpected(gone())};
  if (!core_) return answer;
  core_->readDatagram(answer.producer());
  return answer;
}

QuicResult<void> QuicConnection::sendDatagram(ByteBuffer datagram) {
  if (!core_) return std::unexpected(gone());
  return core_->queueDatagram(std::move(datagram));
}

std::optional<std::size_t> QuicConnection::maxDatagramSize() const {
  return core_ ? core_->maxDatagramSize() : std::nullopt;
}

std::size_t QuicConnection::datagramSendBufferSpace() const { return core_ ? core_->datagramSendBufferSpace() : 0; }

void QuicConnection::close(std::uint64_t code, std::string reason) {
  if (!core_) return;
  core_->submit([core = core_, code, reason = std::move(reason)] { core->close(code, reason); });
}

FirstAnswer<std::optional<QuicClose>> QuicConnection::closed() {
  if (!core_) {
    FirstAnswer<std::optional<QuicClose>> answer(std::nullopt);
    answer.settle(QuicClose{QuicClose::Kind::lost, 0, "no connection"});
    return answer;
  }
  return core_->closedAnswer();
}

bool QuicConnection::isClosed() const { return !core_ || core_->isClosed(); }

std::optional<QuicClose> QuicConnection::closeInfo() const { return core_ ? core_->closeInfo() : std::nullopt; }

QuicConnectionStats QuicConnection::stats() const { return core_ ? core_->stats() : QuicConnectionStats{}; }

}  // namespace tavrel::quic
