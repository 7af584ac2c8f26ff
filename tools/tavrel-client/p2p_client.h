#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/secret_bytes.h"
#include "base/executor.h"
#include "base/task.h"
#include "core/models/client_capabilities.h"
#include "core/protocol/tavrel_message.h"
#include "platform/p2p/p2p.h"

namespace tavrel {

// The device end of a remote (peer-to-peer) connection: dials a host by its connection ticket
// with the device's own node key and the system's protocol name, opens the one control stream
// and speaks the host's messages on it (u32 little-endian length, then the body), answering
// its heartbeat; reads the host's unidirectional streams (kind byte, then one message) and
// datagrams.
//
// Threads: the work runs on the executor given at construction; the public calls post onto
// it and return at once. The callbacks are called there. Set them before connect().
class P2PClient : public std::enable_shared_from_this<P2PClient> {
 public:
  static constexpr std::size_t maxControlFrameBytes = 16 * 1024 * 1024;
  static constexpr std::size_t maxStreamBytes = 16 * 1024 * 1024;

  enum class Carriage : std::uint8_t { control, stream, datagram };

  struct Callbacks {
    // The control stream is open and clientCaps went out.
    std::function<void()> onReady;
    // Every decoded host message and how it came; pings included.
    std::function<void(const TavrelMessage& message, Carriage carriage)> onMessage;
    // Once: "Connection failed: ...", "Closed by host: ...", "Control stream ended",
    // "Framing error: ...", "Closed by client".
    std::function<void(const std::string& reason)> onClosed;
  };

  // `secret` is the device's 32-byte node secret.
  static std::shared_ptr<P2PClient> make(Executor& executor, std::shared_ptr<P2PNetwork> network,
                                         crypto::SecretBytes secret);
  ~P2PClient();
  P2PClient(const P2PClient&) = delete;
  P2PClient& operator=(const P2PClient&) = delete;

  void setCallbacks(Callbacks callbacks);
  // What clientCaps carries; p2pEndpointID is filled with this device's identifier.
  void setCapabilities(ClientCapabilities capabilities);
  // The relays the device may go through (none: direct paths only). Before connect().
  void setRelays(P2PRelayMap relays) { relays_ = std::move(relays); }
  // On by default; off lets a test provoke the host's heartbeat drop.
  void setAnswersPings(bool answers) { answersPings_ = answers; }

  void connect(std::string ticket);
  void send(TavrelMessage message);
  void close();

  // The device's endpoint identifier, once bound; any thread.
  std::optional<std::string> endpointID() const;

 private:
  P2PClient(Executor& executor, std::shared_ptr<P2PNetwork> network, crypto::SecretBytes secret);

  static Task<void> run(std::weak_ptr<P2PClient> weak, std::string ticket);
  static Task<void> readControl(std::weak_ptr<P2PClient> weak, std::shared_ptr<P2PRecvStream> recv);
  static Task<void> readStreams(std::weak_ptr<P2PClient> weak, std::shared_ptr<P2PConnection> connection);
  static Task<void> readStream(std::weak_ptr<P2PClient> weak, std::shared_ptr<P2PRecvStream> stream);
  static Task<void> readDatagrams(std::weak_ptr<P2PClient> weak, std::shared_ptr<P2PConnection> connection);
  static Task<void> writeFrames(std::weak_ptr<P2PClient> weak, std::shared_ptr<P2PSendStream> send);

  // On the executor.
  void received(const ByteBuffer& body, Carriage carriage);
  void transmit(const TavrelMessage& message);
  void finish(const std::string& reason);

  Executor& executor_;
  std::shared_ptr<P2PNetwork> network_;
  crypto::SecretBytes secret_;
  Callbacks callbacks_;
  ClientCapabilities capabilities_;
  P2PRelayMap relays_;
  std::atomic<bool> answersPings_{true};
  mutable std::mutex idLock_;
  std::optional<std::string> endpointID_;
  // On the executor.
  std::shared_ptr<P2PEndpoint> endpoint_;
  std::shared_ptr<P2PConnection> connection_;
  std::shared_ptr<P2PSendStream> control_;
  std::deque<ByteBuffer> outgoing_;
  bool writing_ = false;
  bool finished_ = false;
  TaskHandle runTask_;
};

std::string_view carriageName(P2PClient::Carriage carriage);

}  // namespace tavrel
