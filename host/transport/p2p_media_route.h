#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/executor.h"
#include "base/first_answer.h"
#include "base/task.h"
#include "core/logging/hot_path_counter.h"
#include "core/logging/latency_meter.h"
#include "core/models/audio_stream_types.h"
#include "core/models/video_frame_data.h"
#include "core/protocol/tavrel_message.h"
#include "core/protocol/tavrel_p2p_constants.h"
#include "host/ports/host_client_id.h"
#include "platform/p2p/p2p.h"

namespace tavrel {

// One peer-to-peer client's media once the session allowed it: every video frame on its own
// unidirectional stream (a few in flight, more room for key frames, falling priorities so older
// frames go first, a key frame cancelling the older frames of its pipeline that have not left),
// audio as a datagram when it fits, desk messages and backdrop stills on one-shot streams.
//
// Threads: its serial queue ("quolm.tavrel.p2p.media.<short>") orders everything it sends and
// owns its state. Entry points may be called from any thread and only queue their work; once
// retired, queued and later work is dropped.
class P2PMediaRoute : public std::enable_shared_from_this<P2PMediaRoute> {
 public:
  // Reset code of frame streams cancelled by a later key frame.
  static constexpr std::uint64_t videoFlushResetCode = 26220;

  // Copied from the transport's callbacks when the route is made; each may be empty.
  struct Callbacks {
    // A video frame of the pipeline was refused for lack of room, with the frames in flight.
    // On the route queue.
    std::function<void(HostClientID pipeline, int inFlight)> onVideoFrameSkipped;
    // A key frame's fate, once per key frame: delivered only when the client acknowledged its
    // whole stream. On the route queue, or the task that wrote the frame.
    std::function<void(HostClientID pipeline, double presentationTime, bool delivered)> onKeyframeResolved;
  };

  // The datagram room of the connection: not yet asked (outer none), asked and the client
  // takes no datagrams (inner none), or the largest datagram in bytes.
  using DatagramCapacity = std::optional<std::optional<std::uint64_t>>;

  P2PMediaRoute(HostClientID id, std::unique_ptr<SerialExecutor> queue, std::shared_ptr<P2PConnection> connection,
                Callbacks callbacks);

  // --- Any thread; the work runs on the route queue.
  void sendVideo(const VideoFrameData& frame);
  // A desk window's frame, counted against the desk's pipeline.
  void sendDeskVideo(const VideoFrameData& frame, std::uint16_t desk, HostClientID pipelineID);
  void sendDeskScoped(const TavrelMessage& message, std::uint16_t desk);
  void sendBackdropStill(const msg::BackdropStill& still);
  void sendAudioBundle(const AudioBundle& bundle);
  // Video frames still on the wire.
  std::int64_t videoUniDepth() const;
  // Sends nothing more; the transport forgot the route.
  void retire();
  bool isRetired() const { return retired_.load(); }
  // Logs the past second's send timings and drains them; silent when nothing was sent.
  void logSendWindow();
  // Opens a stream, writes the payload at the priority and finishes; failures end it silently.
  static Task<void> sendOneShot(std::shared_ptr<P2PConnection> connection, ByteBuffer payload, std::int32_t priority);

  const HostClientID id;
  // Orders the route's sends; the fields below belong to it.
  const std::unique_ptr<SerialExecutor> queue;
  // Frames refused for lack of room, in all.
  std::uint64_t skippedVideoFrames = 0;
  // The priority of the next frame's stream.
  std::int32_t nextVideoPriority = TavrelP2PConstants::StreamPriority::videoCeiling;

 private:
  struct DeskFrame {
    std::uint16_t desk = 0;
    HostClientID pipelineID;
  };

  // One accepted video frame whose stream outcome is not yet known. The flush (route queue)
  // and the frame's send tasks share `stream`, `written` and `flushed` under `lock`.
  struct VideoUniTicket {
    VideoUniTicket(HostClientID pipelineID, std::size_t bytes) : pipelineID(pipelineID), bytes(bytes) {}
    const HostClientID pipelineID;
    const std::size_t bytes;  // head (with its kind byte) and picture
    std::mutex lock;
    std::shared_ptr<P2PSendStream> stream;
    bool written = false;  // head and picture written and the stream finished
    bool flushed = false;  // a later key frame cancelled this frame
    // Keeps a freshly opened stream, unless the frame was cancelled meanwhile (false).
    bool attach(std::shared_ptr<P2PSendStream> opened);
  };

  // Video.
  void sendVideoUni(const VideoFrameData& frame, std::optional<DeskFrame> desk);
  void flushOlderVideo(HostClientID pipeline);
  void setInFlightVideo(std::int64_t count);
  static Task<void> openVideoUni(std::shared_ptr<P2PMediaRoute> route, double scheduledAt,
                                 std::optional<FirstAnswer<bool>> previous, FirstAnswer<bool>::Producer ended,
                                 FirstAnswer<std::shared_ptr<P2PSendStream>>::Producer opened,
                                 std::shared_ptr<VideoUniTicket> ticket);
  static Task<void> writeVideoUni(FirstAnswer<std::shared_ptr<P2PSendStream>> opened, ByteBuffer head,
                                  ByteBuffer picture, std::int32_t priority, std::shared_ptr<P2PMediaRoute> route,
                                  std::shared_ptr<VideoUniTicket> ticket, HostClientID pipeline,
                                  std::optional<double> keyFramePresentationTime,
                                  std::function<void(HostClientID, double, bool)> onKeyframeResolved);
  static void releaseVideoSlot(const std::shared_ptr<P2PMediaRoute>& route, std::shared_ptr<VideoUniTicket> ticket);

  // Other media.
  void sendAudioOnQueue(const AudioBundle& bundle);
  void sendAudioByStream(Bytes payload);
  static Task<void> sendAudioStream(std::shared_ptr<P2PMediaRoute> route, ByteBuffer payload);

  const std::shared_ptr<P2PConnection> connection_;
  const Callbacks callbacks_;
  std::atomic<bool> retired_ = false;
  // Video.
  std::int64_t inFlightVideoUnis_ = 0;
  std::optional<FirstAnswer<bool>> videoUniOpenChain_;  // ends when the latest open step ends
  std::deque<std::shared_ptr<VideoUniTicket>> unfinishedVideo_;  // oldest first
  mutable std::mutex depthLock_;
  std::int64_t depthMirror_ = 0;  // under depthLock_; any thread
  // Other outbound traffic.
  DatagramCapacity datagramCapacity_;
  bool loggedAudioCarriage_ = false;
  std::int64_t inFlightAudioUnis_ = 0;
  bool loggedAudioUniDrop_ = false;
  // Send meters, locked inside; drained by the transport's statistics tick.
  LatencyMeter videoSchedMeter_{8.3};
  LatencyMeter videoChainMeter_{8.3};
  LatencyMeter videoOpenMeter_{8.3};
  LatencyMeter videoWriteMeter_{16.6};
  HotPathCounter videoUniDepthCounter_;
};

}  // namespace tavrel
