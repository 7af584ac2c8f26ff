#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/byte_buffer.h"
#include "base/executor.h"
#include "core/models/audio_stream_types.h"
#include "core/models/video_frame_data.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/tavrel_message.h"
#include "core/protocol/udp_fragment_buffer.h"
#include "platform/net/socket_factory.h"
#include "platform/net/net_endpoint.h"
#include "platform/net/net_error.h"
#include "platform/net/udp_connection.h"

namespace tavrel {

// The device's side of the LAN media route: a UDP socket whose port the client announces on
// its control connection (udpPortMessage). The host's first datagram (the open byte) names
// the host's media socket; from then on the route rejoins and opens the host's video, desk
// video, backdrop and desk-scoped fragments and its audio bundles, and sends microphone
// bundles and camera frames back, sealed with the session's client-to-host UDP keys.
//
// Datagrams from any address but the host's are ignored. Handlers run on the executor given
// to make(); call the other members on that executor's thread too.
class ClientMediaRoute : public std::enable_shared_from_this<ClientMediaRoute> {
 public:
  // One message the host sent over UDP, opened and decoded.
  struct Received {
    std::uint8_t marker = 0;             // the datagram kind (TavrelConstants::udp...Marker)
    std::optional<std::uint16_t> desk;   // desk video and desk-scoped fragments
    std::optional<std::uint32_t> frameSequence;  // fragmented kinds
    bool isKeyFrame = false;
    std::int64_t datagrams = 1;  // how many datagrams carried it
    TavrelMessage message = msg::Ping{};
  };

  struct Counters {
    std::int64_t datagrams = 0;       // from the host, the open byte included
    std::int64_t openFailures = 0;    // did not authenticate, or replayed
    std::int64_t decodeFailures = 0;
    std::int64_t ignored = 0;         // unknown kind, bad header, or not from the host
    bool operator==(const Counters&) const = default;
  };

  struct Callbacks {
    std::function<void(const NetEndpoint& hostMedia)> onHostOpened;
    // Every datagram from the host as it arrived, before it is read.
    std::function<void(const ByteBuffer&)> onDatagram;
    std::function<void(const Received&)> onMessage;
  };

  // Binds a UDP socket on `bindHost` (port chosen by the system). `hostAddress` is the host's
  // numeric address as the control connection sees it.
  static std::expected<std::shared_ptr<ClientMediaRoute>, NetError> make(SocketFactory& sockets, Executor& events,
                                                                         std::shared_ptr<LANSessionCrypto> crypto,
                                                                         std::string hostAddress,
                                                                         std::string bindHost = "0.0.0.0");
  ~ClientMediaRoute();
  ClientMediaRoute(const ClientMediaRoute&) = delete;
  ClientMediaRoute& operator=(const ClientMediaRoute&) = delete;

  void setCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }
  void start();
  void cancel();

  std::uint16_t port() const;
  msg::UdpPort udpPortMessage() const { return msg::UdpPort{port()}; }
  // The host's media socket, once its open byte has arrived.
  std::optional<NetEndpoint> hostEndpoint() const { return hostMedia_; }
  // After a re-key the session's new keys; reassembly starts afresh.
  void setCrypto(std::shared_ptr<LANSessionCrypto> crypto);
  const Counters& counters() const { return counters_; }

  // False (nothing sent) before the host has opened, or when sealing fails.
  bool sendMicBundle(const AudioBundle& bundle);
  // Cuts the sealed frame into camera fragments under the route's own frame sequence.
  bool sendCameraFrame(const VideoFrameData& frame);
  std::uint32_t nextCameraSequence() const { return cameraSequence_; }
  // A datagram as it stands, to the host's media socket (tests forge and replay with it).
  bool sendRaw(ByteBuffer datagram);

 private:
  ClientMediaRoute(std::shared_ptr<UdpConnection> socket, Executor& events, std::shared_ptr<LANSessionCrypto> crypto,
                   std::string hostAddress);
  void receiveNext();
  // `datagram` is the socket's until the batch handler returns.
  void handle(ByteView datagram, const NetEndpoint& from);
  void handleFragment(ByteView datagram, std::uint8_t marker, bool withDesk);
  void deliver(ByteView sealed, Received received);
  // A rejoined message, opened where it lies: the picture is a slice of the joined bytes.
  void deliverJoined(JoinedMessage sealed, Received received);

  std::shared_ptr<UdpConnection> socket_;
  Executor& events_;
  std::shared_ptr<LANSessionCrypto> crypto_;
  std::string hostAddress_;
  std::optional<NetEndpoint> hostMedia_;
  Callbacks callbacks_;
  Counters counters_;
  // One assembler per stream: marker and desk.
  std::map<std::pair<std::uint8_t, std::uint16_t>, UDPFragmentAssembler> assemblers_;
  std::uint32_t cameraSequence_ = 0;
};

}  // namespace tavrel
