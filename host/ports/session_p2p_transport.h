#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/uuid.h"
#include "core/models/audio_stream_types.h"
#include "core/protocol/file_send_stream.h"
#include "core/media/video_rate_controller.h"
#include "core/models/connection_state.h"
#include "core/protocol/tavrel_message.h"
#include "core/protocol/tavrel_p2p_constants.h"
#include "host/ports/client_media_route_port.h"
#include "host/ports/host_client_id.h"
#include "host/ports/remote_path_records.h"

namespace tavrel {

// The peer-to-peer transport as the session service uses it: the operations it calls and the
// sixteen callbacks it sets. Operations return at once except the two readers of the
// transport's own state, which hop synchronously onto the transport's queue (from the main
// actor only, never from that queue).
class SessionP2PTransport {
 public:
  using RelayReach = tavrel::RelayReach;
  using RemotePathKind = tavrel::RemotePathKind;
  using RemoteSessionSummary = tavrel::RemoteSessionSummary;
  using HolepunchTally = tavrel::HolepunchTally;

  struct Callbacks {
    std::function<void(HostClientID, const TavrelMessage&)> onMessage;
    std::function<void(const ConnectionState&)> onStateChange;
    std::function<void(HostClientID)> onClientAdded;
    std::function<void(HostClientID)> onClientRemoved;
    std::function<void(HostClientID)> onCameraReorderGap;
    std::function<bool()> isCameraAwaitingKeyframe;
    std::function<std::optional<HostClientID>()> allocateClientID;
    std::function<void(HostClientID)> releaseClientID;
    std::function<void(const std::string& ticket, const std::optional<std::string>& pathHint)> onTicketUpdated;
    std::function<void(const std::vector<std::string>&)> onHomeRelaysChanged;
    std::function<void(RelayReach)> onRelayReachChanged;
    std::function<void(HostClientID, const LinkStats&)> onLinkStats;
    std::function<void(HostClientID, int)> onVideoFrameSkipped;
    std::function<void(HostClientID, double presentationTime, bool delivered)> onKeyframeResolved;
    std::function<void(HostClientID, const RemotePathKind&)> onPathKindChanged;
    std::function<void(HostClientID, const RemoteSessionSummary&)> onSessionSummary;
  };

  virtual ~SessionP2PTransport() = default;

  // Set once, before start().
  virtual void setCallbacks(Callbacks callbacks) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void send(const TavrelMessage& message, HostClientID client) = 0;
  virtual void drop(HostClientID client, std::optional<std::string> reason) = 0;
  virtual void stopClient(HostClientID client, std::string reason) = 0;
  virtual void sendBackdropStill(const msg::BackdropStill& still, HostClientID client) = 0;
  virtual void sendDeskBackdropStill(const msg::BackdropStill& still, std::uint16_t desk, HostClientID owner) = 0;
  // Any thread.
  virtual void sendAudioBundle(const AudioBundle& bundle, HostClientID client) = 0;
  // The client's video road: each frame on a stream of its own, dropped without a route; its
  // depth is the client's video streams still in flight.
  virtual std::shared_ptr<ClientMediaRoutePort> clientMediaRoute(HostClientID client) = 0;

  // Creates the client's media route once its capabilities allow media.
  virtual void publishMediaRoute(HostClientID client) = 0;

  // Synchronous hops onto the transport's queue.
  virtual std::optional<std::string> localEndpointID() = 0;
  // The endpoint identifier the client's connection proved with its key; none without one.
  virtual std::optional<std::string> remoteEndpointID(HostClientID client) = 0;
  virtual std::optional<HolepunchTally> holepunchTally() = 0;
  // A file stream to the client on its own unidirectional stream, or none. Main actor.
  virtual Task<std::optional<FileSendStream>> openFileStream(HostClientID, Uuid) { co_return std::nullopt; }
};

}  // namespace tavrel
