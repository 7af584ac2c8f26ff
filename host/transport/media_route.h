#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/byte_buffer.h"
#include "base/executor.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/udp_fragment_buffer.h"
#include "core/protocol/udp_video_framing.h"
#include "host/ports/host_client_id.h"
#include "platform/net/udp_connection.h"

namespace tavrel {

// The video frames of one client handed to its UDP connection whose last datagram the kernel
// has not yet reported taken. Bounds how much video waits in the send path: ordinary frames
// may fill 6 places, key frames 3 more, and frames whose completion never comes are written
// off after a second so a stuck path cannot block video for good.
class VideoInFlight {
 public:
  static constexpr std::size_t maxFrames = 6;
  static constexpr std::size_t keyFrameReserve = 3;
  static constexpr double staleAfter = 1.0;

  // Removes the leading run of entries sent at or before `now` - staleAfter; returns how
  // many went. An old entry behind a younger one stays: releases do not name their frame.
  std::size_t writeOffStale(double now);
  bool admits(bool isKeyFrame) const;
  void record(double sentAt) { sentAt_.push_back(sentAt); }
  // Completions do not identify their frame: the oldest entry goes.
  void release();
  void reset() { sentAt_.clear(); }

  std::size_t count() const { return sentAt_.size(); }
  const std::vector<double>& sentAt() const { return sentAt_; }

 private:
  std::vector<double> sentAt_;
};

// The camera frames a client is sending, rejoined from their fragments. The fragments are not
// authenticated until a whole frame is joined and opened, so what a sender can make the host
// hold is bounded: at most 8 partial frames and 16 MiB in them, each fragment's bookkeeping
// counted with its payload so that a flood of tiny fragments is bounded too (the oldest other
// partial frames make room; a frame that alone would pass the limit is let go), none kept
// past a second once a new frame starts, and a fragment that announces another count than its
// frame's first one is dropped. Only an
// authenticated frame moves the newest sequence (noteDelivered), so forged fragments cannot
// make later genuine frames look old.
class CameraFrameAssembly {
 public:
  static constexpr std::size_t maxPartialFrames = 8;
  static constexpr double partialLifetime = 1.0;
  static constexpr std::size_t maxBufferedBytes = 16 * 1024 * 1024;
  // What one held fragment costs beyond its payload: its map node, its buffer's shared
  // storage and the datagram header that storage keeps.
  static constexpr std::size_t fragmentOverheadBytes = 256;
  static constexpr std::size_t fragmentCost(std::size_t payload) { return payload + fragmentOverheadBytes; }

  // Takes one parsed fragment; returns the joined sealed message when the fragment completes
  // its frame (nothing when a fragment is refused or the frame is still open).
  std::optional<Bytes> add(const UDPFragment& fragment, double now);
  // An authenticated frame: becomes the newest unless an older one completes late.
  void noteDelivered(std::uint32_t frameSequence);

  std::size_t partialCount() const { return partial_.size(); }
  bool holds(std::uint32_t frameSequence) const { return partial_.contains(frameSequence); }
  std::optional<std::uint32_t> latestSequence() const { return latest_; }
  // Bytes held in partial frames, payload and bookkeeping (fragmentCost of each fragment).
  std::size_t bufferedBytes() const { return bufferedBytes_; }
  std::size_t fragmentCount() const {
    std::size_t count = 0;
    for (const auto& [sequence, frame] : partial_) count += frame.fragments.size();
    return count;
  }
  // Lets go of every partial frame: the client's route is gone.
  void clear();

 private:
  using Partials = std::map<std::uint32_t, UDPFragmentBuffer>;
  void prune(double now);
  Partials::iterator erase(Partials::iterator it);
  // What a partial frame holds, kept as it grows: summing its fragments on every add would
  // make a flood of tiny fragments cost the host time in proportion to their square.
  std::size_t costOf(std::uint32_t frameSequence) const;
  // Lets go of the oldest partial frames other than `keep` until `more` bytes fit; false
  // when they cannot fit even then.
  bool makeRoom(std::size_t more, Partials::const_iterator keep);

  Partials partial_;
  std::map<std::uint32_t, std::size_t> costs_;
  std::size_t bufferedBytes_ = 0;
  std::optional<std::uint32_t> latest_;
};

// What every media datagram of one client needs: the UDP connection and session keys at the
// time the route was published, its own serial queue on which every outbound send of the
// client runs, the stream sequence counters, the in-flight video accounting and the camera
// reassembly. A fresh route starts every sequence at 0. Once retired (cleared) it stays so and
// work still queued for it does nothing.
class MediaRoute : public std::enable_shared_from_this<MediaRoute> {
 public:
  MediaRoute(HostClientID id, std::shared_ptr<UdpConnection> udp, std::shared_ptr<LANSessionCrypto> crypto,
             QueueFactory& queues);
  MediaRoute(const MediaRoute&) = delete;
  MediaRoute& operator=(const MediaRoute&) = delete;

  const HostClientID id;
  const std::shared_ptr<UdpConnection> udp;
  const std::shared_ptr<LANSessionCrypto> crypto;

  bool isRetired() const { return retired_.load(std::memory_order_acquire); }
  void retire() { retired_.store(true, std::memory_order_release); }

  // --- The route's queue only.
  std::uint32_t videoSequence = 0;
  std::uint32_t backdropSequence = 0;
  std::map<std::uint16_t, std::uint32_t> deskVideoSequence;
  std::map<std::uint16_t, std::uint32_t> deskBackdropSequence;
  VideoInFlight inFlight;
  std::uint64_t skippedVideoFrames = 0;

  // The one way media leaves, on the route's queue: a message is sealed with the route's keys
  // (host to client) and sent, cut into datagrams whose payloads are slices of the sealed
  // message, each sent with its header as one gathered datagram.
  //
  // A video frame (with `desk`: inside its deskScoped) is sealed from its encoded head and its
  // picture where they lie, straight into the buffer the datagrams are cut from: the picture's
  // bytes are read once, by the cipher, and the blob is the seal of the joined message.
  std::expected<ByteBuffer, LANSessionCrypto::SessionError> sealVideoFrame(const VideoFrameData& frame,
                                                                           std::optional<std::uint16_t> desk);
  std::expected<ByteBuffer, LANSessionCrypto::SessionError> seal(ByteView plain);
  struct Sent {
    std::size_t datagrams = 0;
    // The kernel took them all during the call; `lastDone` was dropped unrun.
    bool leftAtOnce = false;
  };
  // What was sent, or nothing when the framing refused the message (it logs why). Unless they
  // all left at once, the last datagram's completion gets `lastDone`.
  std::optional<Sent> sendFragments(const ByteBuffer& sealed, std::uint8_t marker, std::uint32_t sequence,
                                    bool isKeyFrame, std::optional<std::uint16_t> desk,
                                    UdpConnection::SendCompletion lastDone = nullptr);
  // One datagram: the marker byte, then the sealed message.
  void sendWhole(std::uint8_t marker, const ByteBuffer& sealed);

  // --- The network queue only.
  CameraFrameAssembly camera;

  // "quolm.tavrel.media." + the client's short id. Declared last: destroyed first, so no task
  // of it runs while the rest goes.
  const std::unique_ptr<SerialExecutor> queue;

 private:
  std::atomic<bool> retired_{false};
};

}  // namespace tavrel
