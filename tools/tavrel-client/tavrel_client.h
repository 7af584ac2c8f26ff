#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_buffer.h"
#include "base/crypto/x25519.h"
#include "base/executor.h"
#include "core/models/client_capabilities.h"
#include "core/protocol/lan_control_channel.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/node_key.h"
#include "core/protocol/tavrel_message.h"
#include "core/protocol/tcp_message_framer.h"
#include "platform/net/socket_factory.h"
#include "platform/net/net_endpoint.h"
#include "platform/net/tcp_connection.h"

namespace tavrel {

// The device end of one LAN control connection: what a phone does on the wire, for tests and
// people who drive a host without a phone.
//
// It dials the host, frames bodies both ways, answers the host's heartbeat, and runs the
// device side of the LAN session: it answers a signed `lanHello` with `clientCaps` carrying
// its proofs, checks the host's `lanSessionAccept`, derives the session and confirms it with a
// sealed `lanSessionAck`; from then on it seals what it sends and opens what the host seals.
// A test that makes the session keys itself hands them over with expectLANSessionAccept().
//
// Threads: every piece of work runs on the executor given at construction; the public calls
// post onto it and return at once (so calls made from one thread take effect in order), the
// readers are safe from any thread. Set the callbacks before connect(). The io_context (a
// ThreadPool's) must outlive the client.
class TavrelClient : public std::enable_shared_from_this<TavrelClient> {
 public:
  static constexpr std::int64_t maxControlFrameBytes = 16 * 1024 * 1024;

  enum class State : std::uint8_t { setup, connecting, ready, closed };
  // Device side of the host's phases. handshaking: keys are expected from the next
  // lanSessionAccept, bodies still go plain. armed: the accept came; every body is sealed.
  // A re-key (a new lanHello or new expected keys) keeps the phase `armed` until its accept.
  enum class LANPhase : std::uint8_t { none, handshaking, armed };

  struct Callbacks {
    // Every decoded host message, ping and the handshake included; `sealed` tells whether the
    // body arrived sealed.
    std::function<void(const TavrelMessage& message, bool sealed)> onMessage;
    std::function<void(State)> onStateChange;
    std::function<void(LANPhase)> onLANPhaseChange;
    // Once, with the reason: "Connection closed" when the host closed its side, "Connection
    // failed: ...", "Framing error: ...", "Protocol error: ...", "Closed by client", ...
    std::function<void(const std::string& reason)> onClosed;
  };

  static std::shared_ptr<TavrelClient> make(Executor& executor, SocketFactory& sockets, NodeKey identity);
  ~TavrelClient();
  TavrelClient(const TavrelClient&) = delete;
  TavrelClient& operator=(const TavrelClient&) = delete;

  // Before connect().
  void setCallbacks(Callbacks callbacks);
  // What sendCapabilities() and the answer to lanHello carry. p2pEndpointID is filled with this
  // client's identifier when absent; the LAN proofs are added to the answer to lanHello.
  void setCapabilities(ClientCapabilities capabilities);

  void connect(NetEndpoint host);
  // Closes the connection; onClosed reports "Closed by client".
  void close();

  // Encodes, seals by the phase and frames one message.
  void send(TavrelMessage message);
  void sendCapabilities();
  void sendPing();
  // Exact wire bytes for tests: a whole frame as given (length word included, so a frame may
  // announce any length), or one body framed but never sealed.
  void sendRawFrame(Bytes frame);
  void sendRawBody(Bytes body);

  // On by default; off lets a test provoke the host's heartbeat drop.
  void setAnswersPings(bool answers);
  // Off by default; on keeps bodies plain after arming (the lanSessionAck still goes sealed),
  // so a test can check that the host refuses them.
  void setSendsPlainWhileArmed(bool plain);
  // Whether lanHello is answered with clientCaps and proofs (on by default).
  void setAnswersLANHello(bool answers);

  // Keys for the next lanSessionAccept, made by a test; they win over a handshake begun by
  // lanHello. In effect when the call returns, so an accept the host sends afterwards finds
  // them even if it overtakes work posted earlier.
  void expectLANSessionAccept(std::shared_ptr<LANSessionCrypto> deviceCrypto);

  State state() const { return state_.load(); }
  LANPhase lanPhase() const { return phase_.load(); }
  const NodeKey& identity() const { return identity_; }
  // The armed session's keys (the media route seals with them). On the executor only, e.g.
  // from onLANPhaseChange.
  std::shared_ptr<LANSessionCrypto> lanSession() const { return channel_.keys(); }

 private:
  // The device's half of a handshake the host opened with lanHello.
  struct PendingHandshake {
    Bytes nonce;
    std::string macEndpointID;
    crypto::X25519PrivateKey ephemeral;
    Bytes ephemeralPublic;
  };

  TavrelClient(Executor& executor, SocketFactory& sockets, NodeKey identity);

  // All below run on the executor.
  void post(std::move_only_function<void(TavrelClient&)> work);
  void startConnection(NetEndpoint host);
  void connectionStateChanged(TcpConnection::State state, const std::optional<NetError>& error);
  void receiveMore();
  void received(const ByteBuffer& bytes, bool isComplete, const std::optional<NetError>& error);
  void handleFrame(const ByteBuffer& frame);
  void handleLANHello(const msg::LanHello& hello);
  void handleLANSessionAccept(const msg::LanSessionAccept& accept);
  void arm(std::shared_ptr<LANSessionCrypto> crypto);
  void transmit(const TavrelMessage& message, bool forceSeal = false);
  void writeFrame(Bytes frame);
  void finish(const std::string& reason);
  void setState(State state);
  void setPhase(LANPhase phase);
  ClientCapabilities outgoingCapabilities() const;

  Executor& executor_;
  SocketFactory& sockets_;
  const NodeKey identity_;
  Callbacks callbacks_;
  ClientCapabilities capabilities_;
  std::shared_ptr<TcpConnection> connection_;
  // Framing, the session keys, sealing and the codec of the control connection.
  LANControlChannel channel_{LANControlChannel::End::device, maxControlFrameBytes};
  std::optional<PendingHandshake> handshake_;
  std::mutex expectedKeysMutex_;
  std::shared_ptr<LANSessionCrypto> expectedKeys_;
  std::atomic<State> state_{State::setup};
  std::atomic<LANPhase> phase_{LANPhase::none};
  std::atomic<bool> answersPings_{true};
  std::atomic<bool> sendsPlainWhileArmed_{false};
  std::atomic<bool> answersLANHello_{true};
};

std::string_view tavrelClientStateName(TavrelClient::State state);
std::string_view lanPhaseName(TavrelClient::LANPhase phase);

}  // namespace tavrel
