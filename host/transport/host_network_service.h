#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "base/executor.h"
#include "base/first_answer.h"
#include "base/task.h"
#include "base/timer.h"
#include "core/models/audio_stream_types.h"
#include "core/models/connection_state.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/video_frame_data.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/tavrel_message.h"
#include "core/protocol/lan_control_channel.h"
#include "host/ports/host_client_id.h"
#include "host/services/host_power.h"
#include "host/transport/armed_clients.h"
#include "host/transport/file_lane.h"
#include "host/transport/file_lane_host.h"
#include "host/transport/host_advertiser.h"
#include "core/logging/log_line_budget.h"
#include "core/logging/peer_line_budget.h"
#include "host/transport/media_route.h"
#include "host/transport/media_route_table.h"
#include "host/transport/printable_peer_name.h"
#include "platform/net/service_advertiser.h"
#include "platform/net/socket_factory.h"
#include "platform/net/tcp_connection.h"
#include "platform/net/tcp_listener.h"
#include "platform/net/udp_connection.h"

namespace tavrel {

// This machine's display name: the pretty host name (from systemd-hostnamed, else
// /etc/machine-info), else the kernel's host name, else "Computer". Never empty; looked up at most
// once a minute.
std::string localMacName();

// The host's LAN transport: advertises the host by DNS-SD, admits clients on a TCP listener
// and keeps, per client, one length-framed control connection (sealed with the client's LAN
// session keys once the session layer has agreed them), one UDP media route and, on request,
// one file lane. Everything that happens is reported through the callbacks.
//
// Threads: every control-connection event, timer and operation runs on the network queue
// ("quolm.tavrel.network"); the public entry points may be called from any thread and only
// schedule work there, except the three LAN session operations, which run synchronously on
// it and so must never be called from it. Nothing is persisted.
//
// Collaborators: the HostAdvertiser (the control listener and its DNS-SD advertisement, on
// the network queue); each control connection's LANControlChannel (framing, session phase,
// seal and open, codec); each client's MediaRoute (its own queue and the one sealed-send path
// of its media); the FileLaneHost (grants, the lane listener and the lanes, on their own
// queue); the MediaRouteTable and ArmedClients (the two maps other threads read, each under
// its own lock; the session's video reads each client's slot of the first, never the map);
// sockets from the environment's SocketFactory. The service itself keeps the client map and
// wires them: it owns the network queue and no lock.
class HostNetworkService : public std::enable_shared_from_this<HostNetworkService> {
 public:
  // Not-yet-armed control connections allowed at once. Each may hold a 16 MiB frame in its
  // framer, so an open door would let anyone on the network pin memory without a session.
  static constexpr std::size_t maxUnarmedConnections = 32;
  // A share of those one address may hold: squatters from one machine cannot fill the cap.
  static constexpr std::size_t maxUnarmedPerAddress = maxUnarmedConnections / 4;
  static constexpr std::int64_t controlFrameLimit = 16 * 1024 * 1024;
  static constexpr double heartbeatInterval = 2.0;
  static constexpr double heartbeatSilenceLimit = 6.0;
  static constexpr std::size_t receiveChunkBytes = 65'536;
  // Lines about unsupported frames a client may cause per window; the rest are counted.
  static constexpr int unsupportedFrameLogBurst = 5;
  static constexpr double unsupportedFrameLogWindow = 10.0;
  // A connection not armed this long after admission is dropped, so that the unarmed places
  // cannot be held for good by connections that answer pings and never prove a session.
  static constexpr double unarmedLifetime = 20.0;
  // Nearby pairing runs on an unarmed connection while people compare codes (the session
  // layer gives them 90 s): the one client in it at a time gets this long from its hello.
  static constexpr double nearbyPairingLifetime = 100.0;
  // Refused dials logged per window; a redial flood is counted, not written out.
  static constexpr int refusedDialLogBurst = 5;
  static constexpr double refusedDialLogWindow = 10.0;
  // Lines a client's messages may cause per second (paste lines, route announcements).
  static constexpr int messageLogBurst = 5;
  static constexpr double messageLogWindow = 1.0;
  // Bytes a control connection may hold unsent (answers to pings, heartbeats, messages): a
  // client that sends and never reads is dropped past it instead of growing the queue.
  // Room for a largest frame twice over, so a slow but reading client is never cut off.
  static constexpr std::size_t controlSendQueueCap = 2 * controlFrameLimit + 1024 * 1024;
  // Each queued send costs its bookkeeping beyond its bytes; counted so that a flood of tiny
  // frames reaches the cap long before memory is spent.
  static constexpr std::size_t queuedSendOverheadBytes = 256;
  // The device name is the client's own text: cut and made printable before it is kept.
  static constexpr std::size_t peerNameMaxCharacters = peerNameShownCharacters;

  struct Environment {
    QueueFactory* queues = nullptr;  // the network, file-lane, pacing and media queues
    SocketFactory* sockets = nullptr;  // real sockets, or a test's in-memory network
    Executor* mainActor = nullptr;   // where the power manager is told of incoming dials
    // Makes the DNS-SD advertiser; its events are delivered on the given executor.
    std::function<std::unique_ptr<ServiceAdvertiser>(Executor& events)> makeAdvertiser;
    // The custom host display name the session service keeps (read on the network queue).
    std::function<std::optional<std::string>()> customHostDisplayName;
    // Defaults to ::tavrel::localMacName.
    std::function<std::string()> localMacName;
    std::shared_ptr<HostPower> power;
    // The address the listeners bind: empty for every interface.
    std::string listenHost;
    // The control port to ask for first, and where each port taken is told (HostAdvertiser).
    std::uint16_t preferredPort = 0;
    std::function<void(std::uint16_t)> onPortChosen;  // network queue
    // Bytes a control connection may hold unsent before its client is dropped.
    std::size_t controlSendQueueCap = HostNetworkService::controlSendQueueCap;
  };

  // Set once, before start(); each may be left empty. The thread each runs on is noted.
  struct Callbacks {
    // Network queue (file lane: its queue). `sealed`: the body was opened with the client's
    // LAN session keys; file-lane bodies, sealed with the lane's own keys, report false.
    std::function<void(HostClientID, const TavrelMessage&, bool sealed)> onMessage;
    // File-lane queue: a fileChunk or fileEnd of a lane, the receiver's to keep; unset, the
    // lane's messages go through onMessage.
    std::function<void(HostClientID, TavrelMessage&&)> onFileLaneMessage;
    // A file lane's fileChunk with its bytes left in the opened frame; unset, it comes as a
    // message through onFileLaneMessage.
    std::function<void(HostClientID, SharedFileChunk&&)> onFileLaneChunk;
    std::function<void(const ConnectionState&)> onStateChange;           // network queue
    std::function<void(HostClientID)> onClientAdded;                     // network queue
    std::function<void(HostClientID)> onControlReady;                    // network queue
    std::function<void(HostClientID, int inFlight)> onVideoFrameSkipped;  // the client's media queue
    std::function<void(HostClientID)> onClientRemoved;                   // network queue
    std::function<std::optional<HostClientID>()> allocateClientID;       // network queue; none refuses
    std::function<void(HostClientID)> onUDPVideoRouteReady;              // network queue
    std::function<void(HostClientID, const std::optional<std::string>& reason)> onMediaPathBlocked;  // network queue
    std::function<void(HostClientID, const AudioBundle&)> onMicBundle;        // network queue
    std::function<void(HostClientID, const VideoFrameData&)> onCameraFrame;  // network queue
    std::function<void(HostClientID, const std::vector<Uuid>& openTransfers, const std::string& reason)>
        onFileLaneClosed;  // file-lane queue
  };

  // One admitted client. Network queue only.
  struct PeerSession {
    PeerSession(HostClientID id, std::shared_ptr<TcpConnection> control, double now, std::uint64_t admission);
    const HostClientID id;
    const std::shared_ptr<TcpConnection> control;
    // The dialler's address (empty when the socket does not know it) and the admission's
    // place in line: the oldest unarmed connection is the one that makes room.
    const std::string address;
    const std::uint64_t admission = 0;
    // Framing, the LAN session phase, sealing and the codec of the control connection.
    LANControlChannel channel{LANControlChannel::End::host, controlFrameLimit};
    std::shared_ptr<UdpConnection> udpConnection;
    std::string peerName = "iPhone";
    bool controlPipelineArmed = false;
    std::optional<double> lastPongAt;  // monotonic seconds
    double connectedAt = 0;
    std::unique_ptr<RepeatingTimer> heartbeatTimer;
    // When the connection is dropped unless armed (monotonic seconds): set from admission
    // until the session is armed, and again after a wipe. One timer serves every connection's
    // (armingSweep_), so that a dial and its end arm and cancel no timer of their own.
    std::optional<double> armingDeadlineAt;
    // The session was armed at some time: only then may the client hold a file lane or a
    // grant for one, which its end must close.
    bool wasArmed = false;
    // A udpPort announced before the session was armed, acted on once it is.
    std::optional<std::uint16_t> announcedUdpPort;
    // Control frames handed to the connection and not yet taken by it, in bytes with each
    // frame's bookkeeping (queuedSendOverheadBytes) included.
    std::size_t queuedSendBytes = 0;
    // Set once a session accept went out: the device holds keys from then on and takes any
    // plain body but an accept as a broken session.
    bool deviceHoldsKeys = false;
    // The client answered the greeting (its capabilities, or a nearby pairing hello): it is
    // the last to make room for a new dial.
    bool answered = false;
    LogLineBudget unsupportedLines{unsupportedFrameLogBurst, unsupportedFrameLogWindow};
    LogLineBudget messageLines{messageLogBurst, messageLogWindow};
  };

  static std::shared_ptr<HostNetworkService> make(Environment environment);
  ~HostNetworkService();
  HostNetworkService(const HostNetworkService&) = delete;
  HostNetworkService& operator=(const HostNetworkService&) = delete;

  void setCallbacks(Callbacks callbacks);

  // --- Advertising and accepting.
  void start();
  void stop();
  void refreshAdvertisement();
  // What the advertisement carries: "eid" (when present and not empty) and "pair" = "1".
  void setBonjourEndpointID(std::optional<std::string> endpointID);
  void setBonjourPairingArmed(bool armed);

  // --- Control connections.
  void send(TavrelMessage message, HostClientID client);
  // Drops the client with `reason` once the message has been sent without error.
  void sendAndDrop(TavrelMessage message, HostClientID client, std::string reason);
  void drop(HostClientID client, std::string reason);
  // Sends stopStream with the reason, then drops the client.
  void stopClient(HostClientID client, std::string reason);

  // --- LAN session phases. Synchronous on the network queue: never call them from it.
  void sendLANSessionAccept(HostClientID client, Bytes macEphPublic, Bytes macSig,
                            std::shared_ptr<LANSessionCrypto> crypto);
  void armLANSession(HostClientID client);
  void wipeLANSession(HostClientID client);
  // Any thread.
  bool isArmed(HostClientID client) const;
  std::set<HostClientID> armedClientIDs() const;

  // --- UDP media route
  // A desk's video travels on its owner's route; the skipped-frame report names the desk's
  // own client.
  struct DeskScope {
    std::uint16_t desk = 0;
    HostClientID client;
  };
  // The client's published route, or none. Any thread.
  std::shared_ptr<MediaRoute> mediaRoute(HostClientID client) const;
  // The client's slot, which reads its current route until it leaves: fetched once, then
  // read per frame without a lookup. Any thread.
  std::shared_ptr<const MediaRouteTable<MediaRoute>::Slot> mediaRouteSlot(HostClientID client) const;
  // Any thread; without a route the frame or bundle is dropped silently.
  void sendVideo(const VideoFrameData& frame, HostClientID client);
  // Any thread: the frame is sealed and sent on the calling thread, holding the route's queue
  // (a sync onto it, which waits while the queue runs a task).
  void sendVideo(const VideoFrameData& frame, std::shared_ptr<MediaRoute> route);
  void sendAudioBundle(AudioBundle bundle, HostClientID client);
  // Looks up the owner's route and sends the desk's frame on it, as sendVideo does.
  void sendDeskVideo(VideoFrameData frame, DeskScope desk, HostClientID owner);
  // On the route's queue only (the session layer queues it there itself).
  void sendVideo(const VideoFrameData& frame, MediaRoute& route, std::optional<DeskScope> desk);
  // Any thread; continue on the network queue. A desk's backdrop goes only over UDP; a
  // backdrop still falls back to the sealed control connection while no route is up.
  void sendDeskScoped(TavrelMessage message, std::uint16_t desk, HostClientID owner);
  void sendBackdropStill(msg::BackdropStill still, HostClientID client);
  // Asked for the send buffer of a media socket, so a key frame's burst of datagrams is not
  // dropped by the kernel; what it grants is logged.
  static constexpr int mediaSendBufferBytes = 4 * 1024 * 1024;

  // --- File lanes
  // What the client is sent in its fileLaneGrant: the lane listener's port and a one-time
  // token of 16 bytes, good for one lane within 10 s.
  using FileLaneTicket = FileLaneHost::Ticket;
  // Any thread. Settled exactly once, from the network queue or the file-lane queue: a ticket, or none when the
  // service is gone, the client has no armed LAN session (or it changed while the listener
  // opened), no lane listener could be opened, or hosting stopped meanwhile.
  FirstAnswer<std::optional<FileLaneTicket>> grantFileLane(HostClientID client);
  // The client's open lane, or null. Any thread, no queue hop: callers may poll it.
  std::shared_ptr<FileLane> fileLane(HostClientID client) const;
  // Closes the lane once and reports it once through onFileLaneClosed. Any thread.
  void closeFileLane(const std::shared_ptr<FileLane>& lane, const std::string& reason);
  // One message of an outgoing transfer over the control connection, sealed with the armed
  // session keys; `paced` first waits (up to 30 s) until the connection holds at most 64 KiB
  // unsent. True once the network layer took it whole within 30 s. Await from the main actor,
  // as a named task: g++ 12 destroys temporaries of a co_await expression twice.
  Task<bool> sendFileChunk(HostClientID client, TavrelMessage message, bool paced);
  // A fileChunk or fileEnd over the client's lane: true once the lane took it into its window
  // of 256 KiB unsent, at once while it has room, else once a completion made room (within
  // 30 s). Any failure closes the lane. Await from the main actor.
  Task<bool> sendFileLaneMessage(HostClientID client, TavrelMessage message);
  // The same for a fileChunk, sealed straight from `bytes` without a message or encoded copy.
  Task<bool> sendFileLaneChunk(HostClientID client, Uuid transferID, std::uint64_t offset, ByteBuffer bytes);
  // The client's control connection, read on the network queue, or null.
  FirstAnswer<std::shared_ptr<TcpConnection>> controlConnection(HostClientID client);

  // --- Inspection (any thread).
  // The control listener's port while one runs, else 0. Clients find it through DNS-SD; the
  // reference client and tests read it here.
  std::uint16_t listenerPort() const { return advertiser_->port(); }
  SerialExecutor& networkQueue() { return *queue_; }
  ServiceAdvertiser& advertiser() { return advertiser_->serviceAdvertiser(); }

 private:
  explicit HostNetworkService(Environment environment);
  void setUp();

  // Runs `work` on the network queue, unless the service is gone by then.
  template <class F>
  void onQueue(F&& work) {
    queue_->post([weak = weak_from_this(), work = std::forward<F>(work)]() mutable {
      if (auto self = weak.lock()) work(*self);
    });
  }
  void requireOffNetworkQueue(const char* operation) const;

  // The published connection state.
  void listenerFailed(const std::string& reason);
  void publishConnectionState();
  void publish(const ConnectionState& state);

  // Control connections.
  void acceptConnection(std::shared_ptr<TcpConnection> connection);
  void controlStateChanged(TcpConnection::State state, const std::optional<NetError>& error, HostClientID client,
                           const TcpConnection* connection);
  void startReceive(HostClientID client);
  void receiveCompleted(HostClientID client, const TcpConnection* connection, const ByteBuffer& bytes,
                        bool isComplete, const std::optional<NetError>& error);
  void handleControlFrame(const ByteBuffer& frame, HostClientID client);
  void logUnsupportedFrame(PeerSession& peer, std::uint8_t typeByte);
  // A line caused by one of the client's messages, within its per-second budget (written
  // as it is when the client has no record).
  template <class... Args>
  void emitMessageLine(HostClientID client, std::string_view format, const Args&... args) {
    PeerSession* record = peer(client);
    if (!record) {
      TavrelLogSink::emit(format, args...);
      return;
    }
    const auto admission = record->messageLines.admit(now());
    if (admission.leftOut > 0) {
      TavrelLogSink::emit("TavrelMac:client=%@ %d more message lines not logged", client.shortID(), admission.leftOut);
    }
    if (admission.log) TavrelLogSink::emit(format, args...);
  }
  void startArmingDeadline(HostClientID client, double after = unarmedLifetime);
  // Starts the deadline unless one is running already.
  void keepArmingDeadline(HostClientID client);
  bool admitRefusedDialLine();
  // The shared timer fires by `at` at the latest.
  void scheduleArmingSweep(double at);
  // Drops the connections whose arming deadline has passed; waits for the next one.
  void sweepArmingDeadlines();
  void extendForNearbyPairing(HostClientID client);
  void startHeartbeat(HostClientID client);
  void stopHeartbeat(HostClientID client);
  void heartbeatTick(HostClientID client);
  void transmit(const TavrelMessage& message, HostClientID client, std::move_only_function<void()> then = nullptr);
  void dropPeer(HostClientID client, const std::string& reason);
  void removePeer(HostClientID client);
  PeerSession* peer(HostClientID client);
  std::size_t unarmedPeerCount() const;
  // Room for a newcomer from `address` among the unarmed places: at the address's share one
  // of its connections goes, at the cap one of all (the ranking is in the body). False when
  // none may go (the one client in nearby pairing is never made to).
  bool makeUnarmedRoom(const std::string& address);

  // UDP media route.
  void openUDPRoute(HostClientID client, std::uint16_t port);
  void publishMediaRoute(HostClientID client);
  void clearMediaRoute(HostClientID client);
  // A route no longer published: retired, and what it held let go.
  void retireMediaRoute(HostClientID client, const std::shared_ptr<MediaRoute>& route);

  // UDP media route (network queue unless noted).
  void mediaPathChanged(HostClientID client, const UdpConnection::PathUpdate& update);
  void receiveMediaDatagrams(const std::shared_ptr<UdpConnection>& connection, HostClientID client);
  void handleMediaDatagram(const ByteBuffer& datagram, HostClientID client);
  void handleMicDatagram(const ByteBuffer& sealed, HostClientID client);
  void handleCameraFragment(const ByteBuffer& datagram, HostClientID client);
  // A used-up nonce counter cannot recover: the client is dropped (on the network queue).
  void dropIfCounterWrapped(HostClientID client, LANSessionCrypto::SessionError error);

  double now() const;

  Environment env_;
  Callbacks callbacks_;

  // Network queue state.
  std::map<HostClientID, std::unique_ptr<PeerSession>> peers_;
  ConnectionState publishedState_ = ConnectionState::disconnected();
  std::uint64_t admissions_ = 0;
  LogLineBudget refusedDialLines_{refusedDialLogBurst, refusedDialLogWindow};
  // Lines every dial and every end of a connection write, over all peers.
  PeerLineBudget acceptLines_{"accepted dial"};
  PeerLineBudget dropLines_{"dropped connection"};
  double lastDialDeclaredAt_ = -1e9;
  // The unarmed client given the nearby-pairing lifetime, while it has a record.
  std::optional<HostClientID> nearbyPairingClient_;
  // Fires at the earliest arming deadline it was asked for (armingSweepAt_); a deadline
  // cancelled meanwhile only makes it fire for nothing.
  std::unique_ptr<OneShotTimer> armingSweep_;
  std::optional<double> armingSweepAt_;

  ArmedClients armedClients_;
  MediaRouteTable<MediaRoute> mediaRoutes_;

  static Task<bool> sendOverControl(std::weak_ptr<HostNetworkService> weak, HostClientID client,
                                    TavrelMessage message, bool paced);
  void sendFileChunkNow(HostClientID client, const std::shared_ptr<TcpConnection>& control,
                        const TavrelMessage& message, FirstAnswer<bool> answer, FirstAnswer<bool>::Producer reply);

  // Before the queue: its tasks hold it only weakly, and it goes before the queue does.
  std::shared_ptr<FileLaneHost> fileLanes_;
  // Delivers its advertiser's events on the network queue: it goes before the queue does.
  std::shared_ptr<HostAdvertiser> advertiser_;

  // Declared last: destroyed first, so no task of the queue runs while the rest goes.
  std::unique_ptr<SerialExecutor> queue_;
};

}  // namespace tavrel
