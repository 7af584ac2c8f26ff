#include "tools/tavrel-client/p2p_client.h"

#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_p2p_constants.h"

namespace tavrel {

namespace {

constexpr std::size_t lengthBytes = 4;

std::uint32_t littleEndian32(const ByteBuffer& bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::string closeText(const P2PCloseReason& reason) {
  return reason.kind == P2PCloseReason::Kind::local ? "Closed by client" : "Closed by host: " + reason.text();
}

// Why a read of the control stream ended: the connection's close when that was the cause.
std::string endText(const P2PError& error) {
  if (error.kind == P2PErrorKind::connectionClosed && error.closeReason) return closeText(*error.closeReason);
  return "Control stream ended";
}

}  // namespace

std::string_view carriageName(P2PClient::Carriage carriage) {
  switch (carriage) {
    case P2PClient::Carriage::control: return "control";
    case P2PClient::Carriage::stream: return "stream";
    case P2PClient::Carriage::datagram: return "datagram";
  }
  return "?";
}

std::shared_ptr<P2PClient> P2PClient::make(Executor& executor, std::shared_ptr<P2PNetwork> network,
                                           crypto::SecretBytes secret) {
  return std::shared_ptr<P2PClient>(new P2PClient(executor, std::move(network), std::move(secret)));
}

P2PClient::P2PClient(Executor& executor, std::shared_ptr<P2PNetwork> network, crypto::SecretBytes secret)
    : executor_(executor), network_(std::move(network)), secret_(std::move(secret)) {}

P2PClient::~P2PClient() {
  runTask_.cancel();
  if (connection_) connection_->close(0, asBytes(std::string_view("bye")));
}

void P2PClient::setCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }

void P2PClient::setCapabilities(ClientCapabilities capabilities) {
  executor_.post([weak = weak_from_this(), capabilities = std::move(capabilities)]() mutable {
    if (auto self = weak.lock()) self->capabilities_ = std::move(capabilities);
  });
}

std::optional<std::string> P2PClient::endpointID() const {
  std::lock_guard guard(idLock_);
  return endpointID_;
}

void P2PClient::connect(std::string ticket) {
  executor_.post([weak = weak_from_this(), ticket = std::move(ticket)]() mutable {
    auto self = weak.lock();
    if (!self || self->runTask_.isRunning() || self->finished_) return;
    self->runTask_ = spawn(self->executor_, run(weak, std::move(ticket)));
  });
}

void P2PClient::send(TavrelMessage message) {
  executor_.post([weak = weak_from_this(), message = std::move(message)] {
    if (auto self = weak.lock()) self->transmit(message);
  });
}

void P2PClient::close() {
  executor_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (self->connection_) self->connection_->close(0, asBytes(std::string_view("Closed by client")));
    self->finish("Closed by client");
  });
}

Task<void> P2PClient::run(std::weak_ptr<P2PClient> weak, std::string ticket) {
  auto parsed = P2PTicket::parse(ticket);
  auto self = weak.lock();
  if (!self) co_return;
  if (!parsed) {
    self->finish("Connection failed: bad ticket (" + parsed.error().description() + ")");
    co_return;
  }
  P2PBindOptions options;
  options.secretKey = self->secret_;
  options.alpns = {std::string(TavrelP2PConstants::alpnString)};
  options.relayMode = self->relays_.empty() ? P2PRelayMode::disabled() : P2PRelayMode::customMap(self->relays_);
  auto network = self->network_;
  self.reset();

  Task<P2PResult<std::shared_ptr<P2PEndpoint>>> binding = network->bind(std::move(options));
  auto bound = co_await std::move(binding);
  self = weak.lock();
  if (!self) co_return;
  if (!bound) {
    self->finish("Connection failed: " + bound.error().description());
    co_return;
  }
  self->endpoint_ = *bound;
  {
    std::lock_guard guard(self->idLock_);
    self->endpointID_ = (*bound)->id();
  }
  auto endpoint = self->endpoint_;
  self.reset();

  Task<P2PResult<std::shared_ptr<P2PConnection>>> connecting = endpoint->connect(*parsed);
  auto connected = co_await std::move(connecting);
  self = weak.lock();
  if (!self) co_return;
  if (!connected) {
    self->finish("Connection failed: " + connected.error().description());
    co_return;
  }
  self->connection_ = *connected;
  auto connection = self->connection_;
  self.reset();

  auto pair = co_await connection->openBi();
  self = weak.lock();
  if (!self) co_return;
  if (!pair) {
    self->finish("Connection failed: " + pair.error().description());
    co_return;
  }
  (void)pair->send->setPriority(TavrelP2PConstants::StreamPriority::control);
  self->control_ = pair->send;
  ClientCapabilities caps = self->capabilities_;
  caps.p2pEndpointID = endpoint->id();
  self->transmit(msg::ClientCaps{caps});
  spawn(self->executor_, readControl(weak, pair->recv));
  spawn(self->executor_, readStreams(weak, connection));
  spawn(self->executor_, readDatagrams(weak, connection));
  if (self->callbacks_.onReady) self->callbacks_.onReady();
  self.reset();

  auto closed = co_await connection->closed();
  self = weak.lock();
  if (!self || !closed) co_return;
  self->finish(closeText(*closed));
}

Task<void> P2PClient::readControl(std::weak_ptr<P2PClient> weak, std::shared_ptr<P2PRecvStream> recv) {
  std::string reason = "Control stream ended";
  while (true) {
    auto header = co_await recv->readExact(lengthBytes);
    if (!header) {
      reason = endText(header.error());
      break;
    }
    const std::uint32_t length = littleEndian32(*header);
    if (length == 0 || length > maxControlFrameBytes) {
      reason = "Framing error: a frame of " + std::to_string(length) + " bytes";
      (void)recv->stop(0);
      break;
    }
    auto body = co_await recv->readExact(length);
    if (!body) {
      reason = endText(body.error());
      break;
    }
    auto self = weak.lock();
    if (!self) co_return;
    self->received(*body, Carriage::control);
  }
  if (auto self = weak.lock()) self->finish(reason);
}

Task<void> P2PClient::readStreams(std::weak_ptr<P2PClient> weak, std::shared_ptr<P2PConnection> connection) {
  while (true) {
    auto stream = co_await connection->acceptUni();
    if (!stream) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    spawn(self->executor_, readStream(weak, *stream));
  }
}

Task<void> P2PClient::readStream(std::weak_ptr<P2PClient> weak, std::shared_ptr<P2PRecvStream> stream) {
  auto body = co_await stream->readToEnd(maxStreamBytes);
  if (!body || body->size() < 2) co_return;
  auto self = weak.lock();
  if (!self) co_return;
  // The kind byte repeats the message's own type byte; a file body carries framing instead.
  if ((*body)[0] == static_cast<std::uint8_t>(TavrelP2PConstants::UniStreamKind::fileBody)) co_return;
  self->received(body->slice(1), Carriage::stream);
}

Task<void> P2PClient::readDatagrams(std::weak_ptr<P2PClient> weak, std::shared_ptr<P2PConnection> connection) {
  while (true) {
    auto datagram = co_await connection->readDatagram();
    if (!datagram) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    if (datagram->size() >= 2) self->received(datagram->slice(1), Carriage::datagram);
  }
}

void P2PClient::received(const ByteBuffer& body, Carriage carriage) {
  auto decoded = TavrelBinaryCodec::decode(body);
  if (!decoded) return;  // a message this client does not know
  if (decoded->is<msg::Ping>() && carriage == Carriage::control && answersPings_) transmit(msg::Pong{});
  if (callbacks_.onMessage) callbacks_.onMessage(*decoded, carriage);
}

void P2PClient::transmit(const TavrelMessage& message) {
  if (!control_ || finished_) return;
  outgoing_.push_back(ByteBuffer(TavrelBinaryCodec::encodeWithLengthPrefix(message)));
  if (writing_) return;
  writing_ = true;
  spawn(executor_, writeFrames(weak_from_this(), control_));
}

Task<void> P2PClient::writeFrames(std::weak_ptr<P2PClient> weak, std::shared_ptr<P2PSendStream> send) {
  while (true) {
    auto self = weak.lock();
    if (!self) co_return;
    if (self->outgoing_.empty() || self->finished_) {
      self->writing_ = false;
      co_return;
    }
    ByteBuffer frame = std::move(self->outgoing_.front());
    self->outgoing_.pop_front();
    self.reset();
    Task<P2PResult<void>> writing = send->writeAll(frame);
    auto written = co_await std::move(writing);
    if (!written) {
      if (auto again = weak.lock()) again->writing_ = false;
      co_return;
    }
  }
}

void P2PClient::finish(const std::string& reason) {
  if (finished_) return;
  finished_ = true;
  outgoing_.clear();
  if (callbacks_.onClosed) callbacks_.onClosed(reason);
}

}  // namespace tavrel
