#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "base/first_answer.h"
#include "base/task.h"
#include "base/timer.h"
#include "core/media/video_uni_reorder_buffer.h"
#include "core/protocol/tavrel_message.h"
#include "core/protocol/tavrel_p2p_constants.h"
#include "host/ports/host_client_id.h"
#include "host/transport/p2p_path_tracker.h"
#include "platform/p2p/p2p.h"

namespace tavrel {

// One admitted client's connection, apart from its media: the bidirectional control stream
// (control frames written one at a time and in order, clipboard texts on streams of their
// own), what the client sends on its unidirectional streams and datagrams, and the
// heartbeat; its path statistics start with the control stream. Made when the client is admitted; ended once, by the
// transport, which then forgets it.
//
// Threads: the transport's queue; every method and callback runs there. Its tasks find it
// again after every wait and do nothing more for the client once it has ended.
class P2PControlStream : public std::enable_shared_from_this<P2PControlStream> {
 public:
  // stop(): the client is ended this long after its stop message was written, and at the
  // latest stopClientLimit after the call, whether or not the write ended.
  static constexpr double stopClientGrace = 2.0;
  static constexpr double stopClientLimit = 5.0;
  // Streams a client may have open towards the host at once; one more is stopped unread.
  static constexpr std::size_t maxInboundUniStreams = 32;
  // Control and clipboard bytes waiting to be written to the client; past this it is ended.
  static constexpr std::size_t maxPendingSendBytes = 16 << 20;
  // Inbound stream bodies read whole, at most these many bytes after the kind byte.
  static constexpr std::size_t maxMicBundleBytes = 65'536;
  static constexpr std::size_t maxCameraFrameBytes = 8'388'608;
  // Camera bytes being read on all of a client's streams at once; a stream that would take the
  // total past this is stopped, so open streams cannot hold a frame's limit each. With the
  // frames read whole and waiting behind a gap (at most as many bytes again), a client makes the
  // host hold at most 16 MiB of camera pictures, as on the LAN.
  static constexpr std::size_t maxCameraBytesInFlight = maxCameraFrameBytes;
  static constexpr std::size_t maxCameraBytesWaiting = maxCameraFrameBytes;

  // Set once, at construction; each may be empty.
  struct Callbacks {
    std::function<void(const TavrelMessage&)> onMessage;
    // The client must end, for the reason; the transport ends it (end(), closeConnection()).
    std::function<void(const std::string& reason)> onEndRequested;
    std::function<void()> onPeerNameChanged;
    // The camera reorder buffer skipped a missing frame; whether the camera decoder waits for
    // a key frame (false when unset).
    std::function<void()> onCameraReorderGap;
    std::function<bool()> isCameraAwaitingKeyframe;
    P2PPathTracker::Callbacks path;
  };

  P2PControlStream(SerialExecutor& queue, QueueFactory& queues, HostClientID id,
                   std::shared_ptr<P2PConnection> connection, std::string remoteEndpointID, Callbacks callbacks);
  ~P2PControlStream();
  P2PControlStream(const P2PControlStream&) = delete;
  P2PControlStream& operator=(const P2PControlStream&) = delete;

  // Waits for the client's control stream (ending the client without one in time), then reads
  // what it sends and starts the heartbeat and the statistics.
  void begin();
  // The frame's place in the write order, or none when it is not written in order (clipboard),
  // the stream is not open, or the backlog is full (the client is then asked to end).
  std::optional<std::uint64_t> send(const TavrelMessage& message);
  // Sends stopStream with the reason, then asks for the end (see stopClientGrace).
  void stop(const std::string& reason);
  // A control frame's body, in the order read.
  void handleStreamMessage(const ByteBuffer& body);
  // Ends the client's timers and reports its session; then closeConnection() closes it.
  void end();
  void closeConnection(const std::optional<std::string>& reason);

  // Set at construction, so any thread may read them.
  HostClientID id() const { return id_; }
  const std::shared_ptr<P2PConnection>& connection() const { return connection_; }
  const std::string& remoteEndpointID() const { return remoteEndpointID_; }
  const std::string& peerName() const;

 private:
  static Task<void> watchClosed(std::weak_ptr<P2PControlStream> weak, std::shared_ptr<P2PConnection> connection);
  static Task<void> acceptControlStream(std::shared_ptr<P2PControlStream> self);
  void controlStreamDeadline();
  void attach(const P2PStreamPair& pair);
  void requestEnd(const std::string& reason);
  static Task<void> writeControlFrames(std::shared_ptr<P2PControlStream> self);
  static Task<void> sendClipboardStream(std::shared_ptr<P2PControlStream> self,
                                        std::optional<FirstAnswer<bool>> previous, FirstAnswer<bool>::Producer ended,
                                        ByteBuffer payload);
  static Task<void> endStopped(std::weak_ptr<P2PControlStream> weak, FirstAnswer<bool> written, std::string reason);

  void startInboundReaders();
  static Task<void> readControlStream(std::weak_ptr<P2PControlStream> weak, std::shared_ptr<P2PRecvStream> recv);
  static Task<void> acceptUniStreams(std::shared_ptr<P2PControlStream> self);
  static Task<void> handleUniStream(std::shared_ptr<P2PControlStream> self, std::shared_ptr<P2PRecvStream> stream,
                                    std::uint64_t sequence);
  // A camera frame's body within the client's in-flight budget; none when the stream broke or
  // the frame does not fit.
  static Task<std::optional<ByteBuffer>> readCameraBody(std::shared_ptr<P2PControlStream> self,
                                                        std::shared_ptr<P2PRecvStream> stream);
  static Task<bool> receiveFileBody(std::shared_ptr<P2PControlStream> self, std::shared_ptr<P2PRecvStream> stream);
  static Task<void> readDatagrams(std::shared_ptr<P2PControlStream> self);
  void deliverInbound(const TavrelMessage& message);
  void heartbeatTick();

  SerialExecutor& queue_;
  QueueFactory& queues_;
  const HostClientID id_;
  const std::shared_ptr<P2PConnection> connection_;
  const std::string remoteEndpointID_;  // proved by the client's key
  const Callbacks callbacks_;
  bool ended_ = false;

  std::shared_ptr<P2PSendStream> controlSend_;
  std::shared_ptr<P2PRecvStream> controlRecv_;
  std::string peerName_ = "iPhone";
  std::optional<double> connectedAt_;
  std::optional<double> lastInboundAt_;
  // Control frames wait here for the one writer, so they reach the stream in order, each
  // write starting after the previous one ended.
  std::deque<Bytes> controlFrames_;
  bool controlWriterRunning_ = false;
  std::uint64_t controlFramesQueued_ = 0;
  std::uint64_t controlFramesWritten_ = 0;
  std::size_t pendingSendBytes_ = 0;  // control frames and clipboard streams not yet written
  std::multimap<std::uint64_t, FirstAnswer<bool>::Producer> writeWatchers_;
  // Ends when the latest clipboard stream send ends: clipboard texts go one at a time.
  std::optional<FirstAnswer<bool>> clipboardUniChain_;

  bool viewerAnnouncedInactive_ = false;
  std::uint64_t nextInboundUniSequence_ = 0;
  std::size_t openInboundUnis_ = 0;
  bool loggedInboundUniCap_ = false;
  std::size_t cameraBytesInFlight_ = 0;
  bool loggedCameraBudget_ = false;
  std::shared_ptr<VideoUniReorderBuffer> cameraReorder_;
  std::unique_ptr<RepeatingTimer> heartbeatTimer_;

  const std::shared_ptr<P2PPathTracker> path_;
};

}  // namespace tavrel
