#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/first_answer.h"
#include "base/uuid.h"
#include "core/models/audio_stream_types.h"
#include "core/models/connection_state.h"
#include "core/models/video_frame_data.h"
#include "base/task.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/shared_file_chunk.h"
#include "core/protocol/tavrel_message.h"
#include "host/ports/client_media_route_port.h"
#include "host/ports/host_client_id.h"

namespace tavrel {

// The LAN transport as the session service uses it: the operations it calls and the twelve
// callbacks it sets. Every operation returns at once (the transport queues its own work);
// every callback is called on the transport's queues.
class SessionLANTransport {
 public:
  struct Callbacks {
    std::function<std::optional<HostClientID>()> allocateClientID;
    std::function<void(const ConnectionState&)> onStateChange;
    std::function<void(HostClientID)> onClientAdded;
    std::function<void(HostClientID)> onControlReady;
    std::function<void(HostClientID)> onClientRemoved;
    std::function<void(HostClientID, const AudioBundle&)> onMicBundle;
    std::function<void(HostClientID, const VideoFrameData&)> onCameraFrame;
    std::function<void(HostClientID)> onUDPVideoRouteReady;
    std::function<void(HostClientID, const std::optional<std::string>&)> onMediaPathBlocked;
    // `sealed`: the body was opened with the client's LAN session keys.
    std::function<void(HostClientID, const TavrelMessage&, bool sealed)> onMessage;
    // A file lane's fileChunk or fileEnd, the receiver's to keep; unset, through onMessage.
    std::function<void(HostClientID, TavrelMessage&&)> onFileLaneMessage;
    // A file lane's fileChunk, its bytes left where they were opened; unset, through
    // onFileLaneMessage.
    std::function<void(HostClientID, SharedFileChunk&&)> onFileLaneChunk;
    std::function<void(HostClientID, const std::vector<Uuid>&, const std::string&)> onFileLaneClosed;
    std::function<void(HostClientID, int)> onVideoFrameSkipped;
  };

  virtual ~SessionLANTransport() = default;

  // Set once, before start().
  virtual void setCallbacks(Callbacks callbacks) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void refreshAdvertisement() = 0;
  virtual void setBonjourEndpointID(std::optional<std::string> endpointID) = 0;
  virtual void setBonjourPairingArmed(bool armed) = 0;
  // The host name the advertisement carries: the custom name, or this machine's own.
  virtual void setAdvertisedName(std::string name) = 0;
  // This machine's display name.
  virtual std::string localMacName() const = 0;
  // The name shown for this machine when it has none of its own, or no transport to ask.
  static constexpr std::string_view kFallbackName = "Computer";

  virtual void send(const TavrelMessage& message, HostClientID client) = 0;
  virtual void sendThenDrop(const TavrelMessage& message, HostClientID client, std::string reason) = 0;
  virtual void drop(HostClientID client, std::string reason) = 0;
  virtual void stopClient(HostClientID client, std::string reason) = 0;
  virtual void sendBackdropStill(const msg::BackdropStill& still, HostClientID client) = 0;
  // A desk's backdrop travels on its owner's media route.
  virtual void sendDeskBackdropStill(const msg::BackdropStill& still, std::uint16_t desk, HostClientID owner) = 0;
  // Any thread.
  virtual void sendAudioBundle(const AudioBundle& bundle, HostClientID client) = 0;
  // The client's video road: each frame by the client's media route, dropped without one;
  // it counts no depth.
  virtual std::shared_ptr<ClientMediaRoutePort> clientMediaRoute(HostClientID client) = 0;
  // Whether the client's encrypted LAN session is armed. Any thread.
  virtual bool isArmed(HostClientID client) const = 0;

  // The LAN session phases: synchronous hops onto the transport's queue, from the main actor.
  // Sends the accept plain, then opens what the client seals with `crypto` (a re-key when armed).
  virtual void sendLANSessionAccept(HostClientID client, Bytes macEphPublic, Bytes macSig,
                                    std::shared_ptr<LANSessionCrypto> crypto) = 0;
  // From handshaking to armed: only sealed bodies from now on; publishes the media route.
  virtual void armLANSession(HostClientID client) = 0;
  // Forgets the client's keys, armed state, media route and file lane.
  virtual void wipeLANSession(HostClientID client) = 0;

  // A one-time grant of the file lane for an armed client: the lane's port and token.
  // g++ 12 in optimised sanitizer builds warns falsely that an empty optional's port is read
  // uninitialised when it is moved.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  struct FileLaneTicket {
    std::uint16_t port = 0;
    Bytes token;
    bool operator==(const FileLaneTicket&) const = default;
  };
#pragma GCC diagnostic pop
  // Any thread. Settled once, from the transport's queue: a ticket, or none when the client
  // has no armed session or no lane listener could be opened.
  virtual FirstAnswer<std::optional<FileLaneTicket>> grantFileLane(HostClientID /*client*/) {
    FirstAnswer<std::optional<FileLaneTicket>> none(std::nullopt);
    none.settle(std::nullopt);
    return none;
  }
  // --- Files sent to a client. Whether the client's file lane is open: any thread, under the
  // transport's file-lane lock for the moment of the lookup.
  virtual bool hasOpenFileLane(HostClientID) const { return false; }
  // A fileChunk or fileEnd over the client's lane; true once the lane took it. Main actor.
  virtual Task<bool> sendFileLaneMessage(HostClientID, TavrelMessage) { co_return false; }
  // A fileChunk of `bytes` over the client's lane, sealed straight from them; as
  // sendFileLaneMessage does with the chunk made a message. Main actor.
  virtual Task<bool> sendFileLaneChunk(HostClientID client, Uuid transferID, std::uint64_t offset, ByteBuffer bytes) {
    return sendFileLaneMessage(client, msg::FileChunk{transferID, offset, bytes.toBytes()});
  }
  // One message of a transfer over the sealed control connection, `paced` behind its unsent
  // bytes; true once the connection took it. Main actor.
  virtual Task<bool> sendFileChunk(HostClientID, TavrelMessage, bool /*paced*/) { co_return false; }
};

}  // namespace tavrel
