#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/secret_bytes.h"
#include "base/executor.h"
#include "base/first_answer.h"
#include "base/task.h"
#include "base/timer.h"
#include "base/uuid.h"
#include "core/media/video_rate_controller.h"
#include "core/media/video_uni_reorder_buffer.h"
#include "core/models/audio_stream_types.h"
#include "core/models/connection_state.h"
#include "core/models/video_frame_data.h"
#include "core/protocol/file_send_stream.h"
#include "core/protocol/tavrel_message.h"
#include "core/protocol/tavrel_p2p_constants.h"
#include "host/ports/host_client_id.h"
#include "host/ports/remote_path_records.h"
#include "host/transport/p2p_media_route.h"
#include "platform/p2p/p2p.h"

namespace tavrel {

// The host's remote transport: binds a peer-to-peer endpoint with the node secret, the relay
// map and the UDP ports it bound last time, publishes the connection ticket and watches the
// home relay, admits clients speaking the host's protocol, and carries each client's control
// messages on its bidirectional control stream.
//
// Threads: every change of transport and peer state happens on the transport queue
// ("quolm.tavrel.p2p.host"). The binding, accept and admission tasks run on that queue too, as
// steps between its other work: they never block it, and after every wait they find the
// transport again through a weak reference. Entry points may be called from any thread and
// only queue their work; the readers marked "on the queue" must run there (from elsewhere,
// inside a sync onto queue()).
class HostP2PTransport : public std::enable_shared_from_this<HostP2PTransport> {
 public:
  using RelayReach = tavrel::RelayReach;
  using RemotePathKind = tavrel::RemotePathKind;
  using RemoteSessionSummary = tavrel::RemoteSessionSummary;
  using HolepunchTally = tavrel::HolepunchTally;

  // Admission limits for clients the session layer has not authorised yet; an authorised
  // client counts against neither.
  static constexpr std::size_t maxUnauthorizedConnections = 16;
  static constexpr std::size_t maxUnauthorizedPerPeer = 4;
  static constexpr double refusalLogWindow = 10.0;
  // stopClient(): the client is ended this long after its stop message was written, and at
  // the latest stopClientLimit after the call, whether or not the write ended.
  static constexpr double stopClientGrace = 2.0;
  static constexpr double stopClientLimit = 5.0;
  static constexpr std::string_view boundSocketsKey = "P2PBoundSockets";
  // Streams a client may have open towards the host at once; one more is stopped unread.
  static constexpr std::size_t maxInboundUniStreams = 32;
  // Control and clipboard bytes waiting to be written to one client; past this it is dropped.
  static constexpr std::size_t maxPendingSendBytes = 16 << 20;
  // Inbound stream bodies read whole, at most these many bytes after the kind byte.
  static constexpr std::size_t maxMicBundleBytes = 65'536;
  static constexpr std::size_t maxCameraFrameBytes = 8'388'608;

  // What the transport needs from its surroundings. Each function is called on the queue.
  struct Environment {
    QueueFactory* queues = nullptr;
    std::shared_ptr<P2PNetwork> network;
    // The node's 32-byte secret, or why it cannot be had.
    std::function<std::expected<crypto::SecretBytes, std::string>()> loadNodeSecret;
    // The relays, with their access token (never logged).
    std::function<std::vector<RelayEndpoint>()> relays;
    // The sockets remembered under "P2PBoundSockets" (empty when none), and their store.
    std::function<std::vector<std::string>()> loadBoundSockets;
    std::function<void(const std::vector<std::string>&)> storeBoundSockets;
  };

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

  // Binds with the base preset plus one socket per remembered address; an address the
  // builder refuses is logged and skipped.
  class RememberedPortsPreset final : public P2PPreset {
   public:
    RememberedPortsPreset(std::shared_ptr<const P2PPreset> base, std::vector<std::string> addresses)
        : base(std::move(base)), addresses(std::move(addresses)) {}
    void apply(P2PEndpointBuilder& builder) const override;

    const std::shared_ptr<const P2PPreset> base;
    const std::vector<std::string> addresses;
  };

  // One admitted client. Queue only.
  struct PeerSession {
    PeerSession(HostClientID id, std::shared_ptr<P2PConnection> connection, std::string remoteEndpointID)
        : id(id), connection(std::move(connection)), remoteEndpointID(std::move(remoteEndpointID)) {}
    const HostClientID id;
    const std::shared_ptr<P2PConnection> connection;
    const std::string remoteEndpointID;  // proved by the client's key
    std::shared_ptr<P2PSendStream> controlSend;
    std::shared_ptr<P2PRecvStream> controlRecv;
    std::string peerName = "iPhone";
    bool mediaAllowed = false;
    bool authorized = false;
    std::optional<double> connectedAt;
    std::optional<double> lastInboundAt;
    // Control frames wait here for the one writer, so they reach the stream in order, each
    // write starting after the previous one ended.
    std::deque<Bytes> controlFrames;
    bool controlWriterRunning = false;
    std::uint64_t controlFramesQueued = 0;
    std::uint64_t controlFramesWritten = 0;
    std::size_t pendingSendBytes = 0;  // control frames and clipboard streams not yet written
    std::multimap<std::uint64_t, FirstAnswer<bool>::Producer> writeWatchers;
    // Ends when the latest clipboard stream send ends: clipboard texts go one at a time.
    std::optional<FirstAnswer<bool>> clipboardUniChain;
    // Inbound traffic (host_p2p_transport_inbound.cpp).
    bool viewerAnnouncedInactive = false;
    std::uint64_t nextInboundUniSequence = 0;
    std::size_t openInboundUnis = 0;
    bool loggedInboundUniCap = false;
    std::shared_ptr<VideoUniReorderBuffer> cameraReorder;
    std::unique_ptr<RepeatingTimer> heartbeatTimer;
    // Path statistics (host_p2p_transport_stats.cpp).
    std::unique_ptr<RepeatingTimer> statsTimer;
    std::optional<std::string> lastPathID;
    std::optional<std::uint64_t> lastLostPackets;
    std::optional<std::uint64_t> lastTxDatagrams;
    std::optional<std::uint64_t> lastTxBytes;
    std::optional<std::uint64_t> lastCongestionEvents;
    std::optional<double> lastStatsAt;
    std::optional<double> statsStartedAt;
    bool everDirect = false;
    std::optional<double> firstDirectAt;
    std::optional<TavrelP2PConstants::DirectPathScope> directScope;
    std::optional<TavrelP2PConstants::DirectPathFamily> directFamily;
    double directSeconds = 0;
    double relaySeconds = 0;
    std::int64_t pathSwitches = 0;
    std::optional<RemotePathKind> lastPathKind;
  };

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

  // --- Outbound media: any thread; the work runs on the client's route queue. Without a
  // route (media not allowed yet, or the client gone) the data is dropped silently.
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
  explicit HostP2PTransport(Environment environment);

  // Lifecycle (host_p2p_transport.cpp).
  std::optional<std::uint64_t> sendOnQueue(const TavrelMessage& message, HostClientID client);
  void dropPeer(HostClientID client, std::optional<std::string> reason);
  void publishPeerState();
  void setPublishedState(ConnectionState state);
  void clearMediaRoute(HostClientID client);
  void stopClientOnQueue(HostClientID client, const std::string& reason);
  static Task<void> writeControlFrames(std::shared_ptr<HostP2PTransport> self, std::shared_ptr<PeerSession> peer);
  static Task<void> endStoppedClient(std::weak_ptr<HostP2PTransport> weak, FirstAnswer<bool> written,
                                     HostClientID client, std::string reason);
  static Task<std::optional<FileSendStream>> openFileStreamTask(std::weak_ptr<HostP2PTransport> weak,
                                                                 HostClientID client, Uuid transferID);

  // Inbound traffic (host_p2p_transport_inbound.cpp).
  void startInboundReaders(const std::shared_ptr<PeerSession>& peer);
  static Task<void> readControlStream(std::weak_ptr<HostP2PTransport> weak, std::shared_ptr<P2PRecvStream> recv,
                                      HostClientID client);
  void handleStreamMessage(const ByteBuffer& body, HostClientID client);
  static Task<void> acceptUniStreams(std::weak_ptr<HostP2PTransport> weak, std::shared_ptr<PeerSession> peer);
  static Task<void> handleUniStream(std::weak_ptr<HostP2PTransport> weak, std::shared_ptr<P2PRecvStream> stream,
                                    std::uint64_t sequence, std::shared_ptr<PeerSession> peer);
  static Task<bool> receiveFileBody(std::weak_ptr<HostP2PTransport> weak, std::shared_ptr<P2PRecvStream> stream,
                                    HostClientID client);
  static Task<void> readDatagrams(std::weak_ptr<HostP2PTransport> weak, std::shared_ptr<PeerSession> peer);
  void deliverInbound(HostClientID client, const TavrelMessage& message);

  static Task<void> sendClipboardStream(std::shared_ptr<PeerSession> peer, std::optional<FirstAnswer<bool>> previous,
                                        FirstAnswer<bool>::Producer ended, ByteBuffer payload);

  // Heartbeat (host_p2p_transport_health.cpp).
  void heartbeatTick(HostClientID client);
  void startPeerTimers(const std::shared_ptr<PeerSession>& peer);

  // Path statistics (host_p2p_transport_stats.cpp).
  void statsTick(HostClientID client);
  void logSessionSummary(const PeerSession& peer);
  static std::optional<std::uint32_t> counterValue(std::string_view name, const P2PCounters& counters);

  // Binding and restart (host_p2p_transport_binding.cpp).
  static Task<void> bindEndpoint(std::weak_ptr<HostP2PTransport> weak, std::uint64_t generation);
  static Task<void> closeThenBind(std::weak_ptr<HostP2PTransport> weak, std::shared_ptr<P2PEndpoint> old,
                                  std::uint64_t generation);
  P2PResult<P2PRelayMode> customRelayMode() const;
  void rememberBoundSockets(const P2PEndpoint& endpoint, std::string_view source);
  bool adoptEndpoint(std::shared_ptr<P2PEndpoint> endpoint, std::string endpointID, std::uint64_t generation);
  void bindFailed(std::uint64_t generation, const std::string& error);
  void acceptLoopEnded();
  void scheduleRestart(const std::string& reason);
  void performRestart();

  // Ticket and relay watch (host_p2p_transport_ticket.cpp).
  static Task<void> directOnlyDeadline(std::weak_ptr<HostP2PTransport> weak, std::shared_ptr<P2PEndpoint> endpoint);
  static Task<void> onlineWatch(std::weak_ptr<HostP2PTransport> weak, std::shared_ptr<P2PEndpoint> endpoint,
                                bool recheck);
  void startRelayWatch();
  void relayWatchExpired(std::uint64_t generation);
  void publishDirectOnlyTicketIfNeeded(const std::shared_ptr<P2PEndpoint>& endpoint);
  void endpointOnline(const std::shared_ptr<P2PEndpoint>& endpoint);
  void setRelayReach(RelayReach reach);
  // Reports the home relay's refusal of this host's token, once; false when it refused nothing.
  bool noteRelayRefusal();
  void publishTicket(const std::shared_ptr<P2PEndpoint>& endpoint);
  void startTicketRefresh(const std::shared_ptr<P2PEndpoint>& endpoint);
  void recheckRelayOnQueue(const std::string& reason);
  void relayRecheckExpired(const std::shared_ptr<P2PEndpoint>& endpoint, std::uint64_t token, const std::string& reason);
  void relayRecheckAnswered(const std::shared_ptr<P2PEndpoint>& endpoint);
  void resetRelayTracking();

  // Admission (host_p2p_transport_admission.cpp).
  static Task<void> acceptLoop(std::weak_ptr<HostP2PTransport> weak, std::shared_ptr<P2PEndpoint> endpoint,
                               std::uint64_t generation);
  static Task<void> handleIncoming(std::weak_ptr<HostP2PTransport> weak, std::shared_ptr<P2PIncoming> incoming,
                                   std::uint64_t generation);
  static Task<void> watchConnectionClosed(std::weak_ptr<HostP2PTransport> weak, std::shared_ptr<P2PConnection> connection,
                                          HostClientID client);
  std::size_t countPeers(const std::string& remoteEndpointID) const;
  bool admitsUnauthorized(const std::string& remoteEndpointID, const std::string& shortID);
  std::optional<HostClientID> allocateID();
  void registerPeer(const std::shared_ptr<PeerSession>& peer);
  void checkControlStreamDeadline(const std::shared_ptr<PeerSession>& peer);
  bool attachControlStream(const P2PStreamPair& pair, const std::shared_ptr<PeerSession>& peer);

  Environment environment_;
  Callbacks callbacks_;
  std::unique_ptr<SerialExecutor> queue_;

  mutable std::mutex routeLock_;
  std::map<HostClientID, std::shared_ptr<P2PMediaRoute>> mediaRoutes_;

  std::shared_ptr<P2PEndpoint> endpoint_;
  std::map<HostClientID, std::shared_ptr<PeerSession>> peers_;
  bool shouldAccept_ = false;
  TaskHandle acceptTask_;
  std::unique_ptr<RepeatingTimer> ticketRefreshTimer_;
  std::optional<std::string> localEndpointID_;
  std::int64_t restartAttempt_ = 0;
  TimerHandle restartWorkItem_;
  std::uint64_t acceptGeneration_ = 0;
  ConnectionState publishedState_ = ConnectionState::disconnected();
  RelayReach relayReach_ = RelayReach::waiting;
  std::uint64_t bindingGeneration_ = 0;
  std::shared_ptr<P2PEndpoint> relayRecheckEndpoint_;
  std::uint64_t relayRecheckToken_ = 0;
  std::vector<std::string> homeRelays_;
  bool hasPublishedTicket_ = false;
  std::optional<std::string> lastTicketRelay_;
  // Refusals by the admission caps: logged once per window, the rest counted.
  double refusalWindowStart_ = -1e9;
  std::size_t refusalsSuppressed_ = 0;
};

}  // namespace tavrel
