#include "tools/tavrel-client/tavrel_client.h"

#include <utility>

#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/tavrel_network_parameters.h"

namespace tavrel {
namespace {

constexpr std::size_t kReceiveChunk = 65'536;

Bytes bytesOf(const auto& array) { return Bytes(array.begin(), array.end()); }

std::string sessionErrorText(LANSessionCrypto::SessionError error) {
  return std::string(LANSessionCrypto::describe(error));
}

}  // namespace

std::shared_ptr<TavrelClient> TavrelClient::make(Executor& executor, SocketFactory& sockets, NodeKey identity) {
  return std::shared_ptr<TavrelClient>(new TavrelClient(executor, sockets, std::move(identity)));
}

TavrelClient::TavrelClient(Executor& executor, SocketFactory& sockets, NodeKey identity)
    : executor_(executor), sockets_(sockets), identity_(std::move(identity)) {}

TavrelClient::~TavrelClient() {
  if (connection_) connection_->cancel();
}

void TavrelClient::post(std::move_only_function<void(TavrelClient&)> work) {
  executor_.post([weak = weak_from_this(), work = std::move(work)]() mutable {
    if (auto self = weak.lock()) work(*self);
  });
}

void TavrelClient::setCallbacks(Callbacks callbacks) {
  post([callbacks = std::move(callbacks)](TavrelClient& self) mutable { self.callbacks_ = std::move(callbacks); });
}

void TavrelClient::setCapabilities(ClientCapabilities capabilities) {
  post([capabilities = std::move(capabilities)](TavrelClient& self) mutable {
    self.capabilities_ = std::move(capabilities);
  });
}

void TavrelClient::connect(NetEndpoint host) {
  post([host = std::move(host)](TavrelClient& self) mutable { self.startConnection(std::move(host)); });
}

void TavrelClient::close() {
  post([](TavrelClient& self) { self.finish("Closed by client"); });
}

void TavrelClient::send(TavrelMessage message) {
  post([message = std::move(message)](TavrelClient& self) { self.transmit(message); });
}

void TavrelClient::sendCapabilities() {
  post([](TavrelClient& self) { self.transmit(msg::ClientCaps{self.outgoingCapabilities()}); });
}

void TavrelClient::sendPing() { send(msg::Ping{}); }

void TavrelClient::sendRawFrame(Bytes frame) {
  post([frame = std::move(frame)](TavrelClient& self) mutable { self.writeFrame(std::move(frame)); });
}

void TavrelClient::sendRawBody(Bytes body) {
  post([body = std::move(body)](TavrelClient& self) {
    self.writeFrame(TavrelBinaryCodec::encodeWithLengthPrefix(ByteView(body)));
  });
}

void TavrelClient::setAnswersPings(bool answers) { answersPings_ = answers; }
void TavrelClient::setSendsPlainWhileArmed(bool plain) { sendsPlainWhileArmed_ = plain; }
void TavrelClient::setAnswersLANHello(bool answers) { answersLANHello_ = answers; }

void TavrelClient::expectLANSessionAccept(std::shared_ptr<LANSessionCrypto> deviceCrypto) {
  {
    std::lock_guard lock(expectedKeysMutex_);
    expectedKeys_ = std::move(deviceCrypto);
  }
  post([](TavrelClient& self) {
    if (self.phase_ == LANPhase::none) self.setPhase(LANPhase::handshaking);
  });
}

// --- Connection

void TavrelClient::startConnection(NetEndpoint host) {
  if (state_ != State::setup) return;
  setState(State::connecting);
  connection_ = sockets_.dial(std::move(host), tcpParameters(TavrelNetworkParameters::tcp(10, true)));
  connection_->setStateHandler([weak = weak_from_this()](TcpConnection::State state, const std::optional<NetError>& error) {
    if (auto self = weak.lock()) self->connectionStateChanged(state, error);
  });
  connection_->start(executor_);
}

void TavrelClient::connectionStateChanged(TcpConnection::State state, const std::optional<NetError>& error) {
  if (state_ == State::closed) return;
  switch (state) {
    case TcpConnection::State::ready:
      if (state_ == State::connecting) {
        setState(State::ready);
        receiveMore();
      }
      break;
    case TcpConnection::State::failed:
      finish("Connection failed: " + (error ? error->description() : std::string("unknown error")));
      break;
    case TcpConnection::State::cancelled:
      finish("Connection cancelled");
      break;
    case TcpConnection::State::setup:
    case TcpConnection::State::preparing:
    case TcpConnection::State::waiting:
      break;
  }
}

void TavrelClient::receiveMore() {
  if (!connection_ || state_ == State::closed) return;
  connection_->receive(1, kReceiveChunk, [weak = weak_from_this()](ByteBuffer bytes, bool isComplete,
                                                                  const std::optional<NetError>& error) {
    if (auto self = weak.lock()) self->received(bytes, isComplete, error);
  });
}

void TavrelClient::received(const ByteBuffer& bytes, bool isComplete, const std::optional<NetError>& error) {
  if (state_ == State::closed) return;
  if (!bytes.empty()) {
    auto frames = channel_.frames(bytes);
    if (!frames) {
      finish("Framing error: " + frames.error().description());
      return;
    }
    for (const auto& frame : *frames) {
      handleFrame(frame);
      if (state_ == State::closed) return;
    }
  }
  if (error) {
    finish("Receive error: " + error->description());
  } else if (isComplete) {
    finish("Connection closed");
  } else {
    receiveMore();
  }
}

// --- Frames and messages

void TavrelClient::handleFrame(const ByteBuffer& frame) {
  auto inbound = channel_.openInbound(frame);
  if (!inbound) {
    finish(inbound.error());
    return;
  }
  if (const auto* unsupported = std::get_if<LANControlChannel::Unsupported>(&*inbound)) {
    TavrelLogSink::emit("TavrelClient: ignore unsupported control opcode=0x%02x", static_cast<int>(unsupported->typeByte));
    return;
  }
  auto& [received, sealed] = std::get<LANControlChannel::Received>(*inbound);
  const TavrelMessage* message = &received;

  if (message->is<msg::Ping>() && answersPings_) {
    transmit(msg::Pong{});
  } else if (const auto* hello = message->getIf<msg::LanHello>()) {
    handleLANHello(*hello);
  } else if (const auto* accept = message->getIf<msg::LanSessionAccept>()) {
    handleLANSessionAccept(*accept);
  }
  if (state_ == State::closed) return;
  if (callbacks_.onMessage) callbacks_.onMessage(*message, sealed);
}

void TavrelClient::handleLANHello(const msg::LanHello& hello) {
  if (!answersLANHello_) return;
  const auto helloPayload = LANSessionCrypto::lanHelloSignPayload(hello.nonce, hello.macEndpointID);
  if (auto verified = NodeKey::verify(hello.macEndpointID, helloPayload, hello.macSig); !verified) {
    finish("lanHello did not verify: " + std::string(describe(verified.error())));
    return;
  }
  auto ephemeral = LANSessionCrypto::generateEphemeralPrivateKey();
  if (!ephemeral) {
    finish("Could not make an ephemeral key: " + std::string(crypto::describe(ephemeral.error())));
    return;
  }
  const Bytes ephemeralPublic = bytesOf(LANSessionCrypto::publicKeyBytes(*ephemeral));
  auto trustProof = identity_.sign(TavrelConstants::lanTrustMessage(hello.nonce));
  auto ephemeralProof =
      identity_.sign(LANSessionCrypto::lanEphSignPayload(hello.nonce, hello.macEndpointID, ephemeralPublic));
  if (!trustProof || !ephemeralProof) {
    finish("Could not sign the LAN proofs");
    return;
  }

  ClientCapabilities caps = outgoingCapabilities();
  caps.authSignature = bytesOf(*trustProof);
  caps.phoneEphPublic = ephemeralPublic;
  caps.phoneEphSig = bytesOf(*ephemeralProof);
  handshake_ = PendingHandshake{hello.nonce, hello.macEndpointID, std::move(*ephemeral), ephemeralPublic};
  if (phase_ == LANPhase::none) setPhase(LANPhase::handshaking);
  transmit(msg::ClientCaps{std::move(caps)});
}

void TavrelClient::handleLANSessionAccept(const msg::LanSessionAccept& accept) {
  std::shared_ptr<LANSessionCrypto> expected;
  {
    std::lock_guard lock(expectedKeysMutex_);
    expected = std::exchange(expectedKeys_, nullptr);
  }
  std::optional<PendingHandshake> handshake = std::exchange(handshake_, std::nullopt);
  if (expected) {
    arm(std::move(expected));
    return;
  }
  if (!handshake) {
    finish("lanSessionAccept without a handshake");
    return;
  }
  const std::string& phoneID = identity_.endpointID();
  const auto acceptPayload = LANSessionCrypto::lanAcceptSignPayload(handshake->nonce, phoneID,
                                                                    handshake->ephemeralPublic, accept.macEphPublic);
  if (auto verified = NodeKey::verify(handshake->macEndpointID, acceptPayload, accept.macSig); !verified) {
    finish("lanSessionAccept did not verify: " + std::string(describe(verified.error())));
    return;
  }
  const auto transcript = LANSessionCrypto::sessionTranscript(handshake->nonce, handshake->macEndpointID, phoneID,
                                                              handshake->ephemeralPublic, accept.macEphPublic);
  auto session = LANSessionCrypto::deriveSession(handshake->ephemeral, accept.macEphPublic, transcript);
  if (!session) {
    finish("LAN ECDH failed: " + session.error().description());
    return;
  }
  arm(std::move(*session));
}

void TavrelClient::arm(std::shared_ptr<LANSessionCrypto> crypto) {
  channel_.beginHandshake(std::move(crypto));
  channel_.arm();
  setPhase(LANPhase::armed);
  // The ack is the host's proof that both ends hold the same keys, so it is sealed even when
  // a test asked for plain bodies.
  transmit(msg::LanSessionAck{}, /*forceSeal=*/true);
}

// --- Sending

void TavrelClient::transmit(const TavrelMessage& message, bool forceSeal) {
  if (state_ == State::closed || !connection_) return;
  auto frame = channel_.frame(message, channel_.keys() && (forceSeal || !sendsPlainWhileArmed_));
  if (!frame) {
    finish("LAN seal failed: " + sessionErrorText(frame.error()));
    return;
  }
  writeFrame(std::move(*frame));
}

void TavrelClient::writeFrame(Bytes frame) {
  if (state_ == State::closed || !connection_) return;
  connection_->send(ByteBuffer(std::move(frame)), [weak = weak_from_this()](const std::optional<NetError>& error) {
    if (!error) return;
    if (auto self = weak.lock()) self->finish("Send error: " + error->description());
  });
}

// --- State

void TavrelClient::finish(const std::string& reason) {
  if (state_ == State::closed) return;
  if (connection_) connection_->cancel();
  channel_.wipe();
  handshake_.reset();
  setState(State::closed);
  if (callbacks_.onClosed) callbacks_.onClosed(reason);
}

void TavrelClient::setState(State state) {
  state_ = state;
  if (callbacks_.onStateChange) callbacks_.onStateChange(state);
}

void TavrelClient::setPhase(LANPhase phase) {
  if (phase_.exchange(phase) == phase) return;
  if (callbacks_.onLANPhaseChange) callbacks_.onLANPhaseChange(phase);
}

ClientCapabilities TavrelClient::outgoingCapabilities() const {
  ClientCapabilities caps = capabilities_;
  if (!caps.p2pEndpointID) caps.p2pEndpointID = identity_.endpointID();
  return caps;
}

std::string_view tavrelClientStateName(TavrelClient::State state) {
  switch (state) {
    case TavrelClient::State::setup: return "setup";
    case TavrelClient::State::connecting: return "connecting";
    case TavrelClient::State::ready: return "ready";
    case TavrelClient::State::closed: return "closed";
  }
  return "?";
}

std::string_view lanPhaseName(TavrelClient::LANPhase phase) {
  switch (phase) {
    case TavrelClient::LANPhase::none: return "none";
    case TavrelClient::LANPhase::handshaking: return "handshaking";
    case TavrelClient::LANPhase::armed: return "armed";
  }
  return "?";
}

}  // namespace tavrel
