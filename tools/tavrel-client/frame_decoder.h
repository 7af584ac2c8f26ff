#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/executor.h"
#include "core/media/h265_decoder.h"
#include "core/models/video_frame_data.h"
#include "platform/video/decoder_backend.h"
#include "platform/video/pixel_buffer.h"

namespace tavrel {

// A colour in 8-bit RGB.
struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// Decodes the frames a viewer receives with the system's own HEVC decoder and keeps the
// newest picture, so that people and tests can see what the host's screen showed: its size
// and the colour at a point.
//
// decode() and the readers are safe from any thread; the callbacks run on the decoder's
// threads (see H265Decoder).
class FrameDecoder {
 public:
  struct Picture {
    std::shared_ptr<const PixelBuffer> pixels;
    double presentationTime = 0;
    std::int64_t number = 0;  // counts from 1 in decoding order
    double decodedAt = 0;     // the clock's monotonic seconds when the decoder answered
    double receivedAt = 0;    // the same when its frame was handed to decode(); 0 when unknown
  };

  struct Callbacks {
    std::function<void(const Picture&)> onPicture;
    // The decoder lost its footing (a frame failed) and wants a key frame.
    std::function<void()> onNeedKeyFrame;
  };

  // `queues` makes the decoder's queue; `clock` (which must outlive the decoder's threads)
  // times the key-frame asks and stamps the pictures. Without a backend the real one is used.
  FrameDecoder(QueueFactory& queues, const Clock& clock, std::shared_ptr<DecoderBackend> backend = nullptr);
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // Before the first decode().
  void setCallbacks(Callbacks callbacks);
  // The picture it gives is stamped with the time of this call as its receipt.
  void decode(const VideoFrameData& frame);

  std::optional<Picture> latest() const;
  std::int64_t pictureCount() const;
  // Waits (real time) until `count` pictures have been decoded and reported; false when
  // `atMost` passed.
  bool waitForPictures(std::int64_t count, std::chrono::milliseconds atMost) const;
  // Frames admitted and not yet answered by the decoder.
  std::int64_t framesPending() const;
  // Waits (real time) until every frame admitted has been answered, its picture reported;
  // false when `atMost` passed first.
  bool waitUntilIdle(std::chrono::milliseconds atMost) const;

  // The colour of a video-range BT.709 picture at (x, y), the screen capture's colours; none
  // outside the picture.
  static std::optional<Rgb> colourAt(const PixelBuffer& picture, int x, int y);

 private:
  // Shared with the decoder's callbacks, which may still run while this object goes away.
  struct State {
    explicit State(const Clock& clock) : clock(clock) {}
    const Clock& clock;
    Callbacks callbacks;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Picture> latest;
    std::int64_t count = 0;
    std::int64_t numbered = 0;
    // Receipts of the frames not yet answered, oldest first, (presentation time, time).
    std::deque<std::pair<double, double>> receipts;
    void received(std::shared_ptr<const PixelBuffer> pixels, double presentationTime);
  };

  const std::shared_ptr<State> state_;
  std::shared_ptr<H265Decoder> decoder_;
};

}  // namespace tavrel
