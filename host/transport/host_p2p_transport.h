#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/secret_bytes.h"
#include "base/executor.h"
#include "base/task.h"
#include "base/uuid.h"
#include "core/media/video_rate_controller.h"
#include "core/models/audio_stream_types.h"
#include "core/models/connection_state.h"
#include "core/models/video_frame_data.h"
#include "core/protocol/file_send_stream.h"
#include "core/protocol/tavrel_message.h"
#include "core/protocol/tavrel_p2p_constants.h"
#include "host/ports/host_client_id.h"
#include "host/ports/remote_path_records.h"
#include "host/transport/p2p_admission.h"
#include "host/transport/p2p_control_stream.h"
#include "host/transport/p2p_endpoint_binding.h"
#include "host/transport/media_route_table.h"
#include "host/transport/p2p_media_route.h"
#include "platform/p2p/p2p.h"

namespace tavrel {

// The host's remote transport, wired from its collaborators: the endpoint binding (bind,
// restart, ticket, relay watch), admission (handshake and caps), one control stream per
// admitted client, and one media route per client whose media is allowed, published in a
// MediaRouteTable. It keeps the one lookup map of clients and the connection state it publishes.
//
// Threads: every collaborator lives on the transport queue ("quolm.tavrel.p2p.host"), each
// media route on its own. Entry points may be called from any thread and only queue their
// work; the readers marked "on the queue" must run there (from elsewhere, inside a sync onto
// queue()).
class HostP2PTransport : public std::enable_shared_from_this<HostP2PTransport> {
 public:
  using RelayReach = tavrel::RelayReach;
  using RemotePathKind = tavrel::RemotePathKind;
  using RemoteSessionSummary = tavrel::RemoteSessionSummary;
  using HolepunchTally = tavrel::HolepunchTally;

  // Admission limits for clients the session layer has not authorised yet; an authorised
  // client counts against neither.
  static constexpr std::size_t maxUnauthorizedConnections = P2PAdmission::maxUnauthorizedConnections;
  static constexpr std::size_t maxUnauthorizedPerPeer = P2PAdmission::maxUnauthorizedPerPeer;
  static constexpr double refusalLogWindow = P2PAdmission::refusalLogWindow;
  // stopClient(): the client is ended this long after its stop message was written, and at
  // the latest stopClientLimit after the call, whether or not the write ended.
  static constexpr double stopClientGrace = P2PControlStream::stopClientGrace;
  static constexpr double stopClientLimit = P2PControlStream::stopClientLimit;
  static constexpr std::string_view boundSocketsKey = P2PEndpointBinding::boundSocketsKey;
  // Streams a client may have open towards the host at once; one more is stopped unread.
  static constexpr std::size_t maxInboundUniStreams = P2PControlStream::maxInboundUniStreams;
  // Control and clipboard bytes waiting to be written to one client; past this it is dropped.
  static constexpr std::size_t maxPendingSendBytes = P2PControlStream::maxPendingSendBytes;
  // Inbound stream bodies read whole, at most these many bytes after the kind byte.
  static constexpr std::size_t maxMicBundleBytes = P2PControlStream::maxMicBundleBytes;
  static constexpr std::size_t maxCameraFrameBytes = P2PControlStream::maxCameraFrameBytes;

  // What the transport needs from its surroundings. Each function is called on the queue.
  using Environment = P2PEndpointBinding::Environment;

  // The environment of the running host: the Keychain's node secret, the standard user
  // defaults, the built-in relays with the token of the settings.
  static Environment standardEnvironment(QueueFactory& queues, std::shared_ptr<P2PNetwork> network);

  // Set once, before start(); each may be empty. All run on the transport queue.
  struct Callbacks {
    std::function<void(HostClientID, const TavrelMessage&)> onMessage;
    std::function<void(const ConnectionState&)> onStateChange;
    std::function<void(HostClientID)> onClientAdded;
    std::function<void(HostClientID)> onClientRemoved;
    std::function<std::optional<HostClientID>()> allocateClientID;  // none: the host is busy
    std::function<void(HostClientID)> releaseClientID;
    std::function<void(const std::string& ticket, const std::optional<std::string>& pathHint)> onTicketUpdated;
    std::function<void(const std::vector<std::string>&)> onHomeRelaysChanged;
    std::function<void(RelayReach)> onRelayReachChanged;
    // The camera reorder buffer skipped a missing frame; whether the camera decoder waits for
    // a key frame (false when unset).
    std::function<void(HostClientID)> onCameraReorderGap;
    std::function<bool()> isCameraAwaitingKeyframe;
    std::function<void(HostClientID, const LinkStats&)> onLinkStats;
    std::function<void(HostClientID, const RemotePathKind&)> onPathKindChanged;
    std::function<void(HostClientID, const RemoteSessionSummary&)> onSessionSummary;
    // A video frame of the pipeline was refused for lack of room, with the frames in flight.
    // On the client's route queue.
    std::function<void(HostClientID pipeline, int inFlight)> onVideoFrameSkipped;
    // A key frame's fate, once per key frame: delivered only when the client acknowledged its
    // whole stream. On the route queue, or the task that wrote the frame.
    std::function<void(HostClientID pipeline, double presentationTime, bool delivered)> onKeyframeResolved;
  };

  using RememberedPortsPreset = P2PEndpointBinding::RememberedPortsPreset;

  static std::shared_ptr<HostP2PTransport> make(Environment environment);
  ~HostP2PTransport();
  HostP2PTransport(const HostP2PTransport&) = delete;
  HostP2PTransport& operator=(const HostP2PTransport&) = delete;

  void setCallbacks(Callbacks callbacks);

  // --- Entry points: any thread; they queue their work and return.
  void start();
  void stop();
  void send(TavrelMessage message, HostClientID client);
  void drop(HostClientID client, std::optional<std::string> reason);
  // Sends stopStream with the reason, then ends the client (see stopClientGrace).
  void stopClient(HostClientID client, std::string reason);
  void publishMediaRoute(HostClientID client);
  void recheckRelay(std::string reason);
  // The session layer authorised the client: it no longer counts against the admission caps.
  void setAuthorized(HostClientID client);
  // A file-body stream to the client, or none when it is gone or the stream cannot start.
  Task<std::optional<FileSendStream>> openFileStream(HostClientID client, Uuid transferID);
  // Any thread.
  std::shared_ptr<P2PMediaRoute> mediaRoute(HostClientID client) const;
  // The client's slot, which reads its current route until it leaves: fetched once, then
  // read per frame without a lookup. Any thread.
  std::shared_ptr<const MediaRouteTable<P2PMediaRoute>::Slot> mediaRouteSlot(HostClientID client) const;

  // --- Outbound media: any thread; the work runs on the client's route queue. Without a
  // route (media not allowed yet, or the client gone) the data is dropped silently. Each
  // looks the client up; the session's video reads the client's slot instead.
  void sendVideo(const VideoFrameData& frame, HostClientID client);
  // A desk window's frame, on its owner's route, counted against the desk's pipeline.
  void sendDeskVideo(const VideoFrameData& frame, std::uint16_t desk, HostClientID pipelineID, HostClientID owner);
  // Video frames of the client still on the wire; none without a route.
  std::optional<std::int64_t> videoUniDepth(HostClientID client) const;
  void sendDeskScoped(const TavrelMessage& message, std::uint16_t desk, HostClientID owner);
  void sendBackdropStill(const msg::BackdropStill& still, HostClientID client);
  void sendAudioBundle(const AudioBundle& bundle, HostClientID client);

  // --- On the queue.
  // None without a bound endpoint, without counters, or before any connection was opened.
  std::optional<HolepunchTally> holepunchTally() const;
  std::optional<std::string> remoteEndpointID(HostClientID client) const;
  const std::optional<std::string>& localEndpointID() const;
  RelayReach relayReach() const;
  const ConnectionState& publishedState() const;
  std::shared_ptr<P2PEndpoint> endpoint() const;

  SerialExecutor& queue() { return *queue_; }

 private:
  explicit HostP2PTransport(QueueFactory& queues);

  void clientAdmitted(const P2PAdmission::Admitted& admitted);
  P2PControlStream::Callbacks controlStreamCallbacks(HostClientID client);
  void dropPeer(HostClientID client, std::optional<std::string> reason);
  void publishPeerState();
  void setPublishedState(ConnectionState state);
  // A route no longer published: retired, and its clearing logged.
  void retireMediaRoute(HostClientID client, const std::shared_ptr<P2PMediaRoute>& route);
  static Task<std::optional<FileSendStream>> openFileStreamTask(std::weak_ptr<HostP2PTransport> weak,
                                                                 HostClientID client, Uuid transferID);
  static std::optional<std::uint32_t> counterValue(std::string_view name, const P2PCounters& counters);

  // The clients on the binding's endpoint are ended with the reason.
  void endClients(const std::string& reason);

  QueueFactory& queues_;
  Callbacks callbacks_;
  std::shared_ptr<SerialExecutor> queue_;
  std::shared_ptr<P2PEndpointBinding> binding_;
  std::shared_ptr<P2PAdmission> admission_;

  MediaRouteTable<P2PMediaRoute> mediaRoutes_;

  std::map<HostClientID, std::shared_ptr<P2PControlStream>> peers_;
  ConnectionState publishedState_ = ConnectionState::disconnected();
};

}  // namespace tavrel
