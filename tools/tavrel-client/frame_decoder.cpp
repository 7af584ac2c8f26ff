#include "tools/tavrel-client/frame_decoder.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/video/video_backends.h"

namespace tavrel {
namespace {

// More frames than a decoder ever holds at once.
constexpr std::size_t kReceiptsKept = 64;

std::uint8_t clampByte(double value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

}  // namespace

FrameDecoder::FrameDecoder(QueueFactory& queues, const Clock& clock, std::shared_ptr<DecoderBackend> backend)
    : state_(std::make_shared<State>(clock)),
      decoder_(H265Decoder::make(backend ? std::move(backend) : makeDecoderBackend(VideoBackendKind::real), queues,
                                 clock)) {
  H265Decoder::Callbacks decoderCallbacks;
  decoderCallbacks.onDecodedFrame = [state = state_](std::shared_ptr<const PixelBuffer> pixels, MediaTime time,
                                                     const VideoFrameData&) {
    state->received(std::move(pixels), time.seconds());
  };
  decoderCallbacks.onNeedKeyframe = [state = state_] {
    if (state->callbacks.onNeedKeyFrame) state->callbacks.onNeedKeyFrame();
  };
  decoder_->setCallbacks(std::move(decoderCallbacks));
}

FrameDecoder::~FrameDecoder() {
  decoder_->setCallbacks({});
  // A picture being answered on the decoder's threads holds the decoder for a moment. It is
  // let go here, not there, so that the decoder's queue ends before the pool that runs it.
  for (int waited = 0; decoder_.use_count() > 1 && waited < 2000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void FrameDecoder::setCallbacks(Callbacks callbacks) { state_->callbacks = std::move(callbacks); }

void FrameDecoder::decode(const VideoFrameData& frame) {
  {
    std::lock_guard lock(state_->mutex);
    // A frame that never gives a picture leaves its receipt behind: only the newest are kept.
    if (state_->receipts.size() >= kReceiptsKept) state_->receipts.pop_front();
    state_->receipts.emplace_back(frame.presentationTime, state_->clock.monotonicNow());
  }
  decoder_->decode(frame);
}

void FrameDecoder::State::received(std::shared_ptr<const PixelBuffer> pixels, double presentationTime) {
  if (!pixels) return;
  // The decoder answers on one output thread, so numbers follow decoding order.
  Picture picture{std::move(pixels), presentationTime, 0, clock.monotonicNow()};
  {
    std::lock_guard lock(mutex);
    picture.number = numbered + 1;
    numbered = picture.number;
    // Pictures come in the order their frames went in, their times rounded to the decoder's
    // timescale: a frame's is within half a tick of its own.
    const auto sameFrame = [&](double sent) {
      return std::abs(sent - presentationTime) <= 0.5 / MediaTime::kDecodeTimescale;
    };
    while (!receipts.empty() && !sameFrame(receipts.front().first)) receipts.pop_front();
    if (!receipts.empty()) {
      picture.receivedAt = receipts.front().second;
      receipts.pop_front();
    }
  }
  // Reported before it counts: whoever waits for a picture finds its report made.
  if (callbacks.onPicture) callbacks.onPicture(picture);
  {
    std::lock_guard lock(mutex);
    latest = picture;
    count = picture.number;
  }
  changed.notify_all();
}

std::optional<FrameDecoder::Picture> FrameDecoder::latest() const {
  std::lock_guard lock(state_->mutex);
  return state_->latest;
}

std::int64_t FrameDecoder::pictureCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

bool FrameDecoder::waitForPictures(std::int64_t count, std::chrono::milliseconds atMost) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, atMost, [&] { return state_->count >= count; });
}

std::int64_t FrameDecoder::framesPending() const {
  return decoder_->framesInFlight() + static_cast<std::int64_t>(decoder_->framesWaiting());
}

bool FrameDecoder::waitUntilIdle(std::chrono::milliseconds atMost) const {
  // A failed frame reports no picture, so this looks rather than waits for one.
  const auto until = std::chrono::steady_clock::now() + atMost;
  while (framesPending() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::optional<Rgb> FrameDecoder::colourAt(const PixelBuffer& picture, int x, int y) {
  if (x < 0 || y < 0 || x >= picture.width() || y >= picture.height()) return std::nullopt;
  const double luma = picture.plane(0)[static_cast<std::size_t>(y) * picture.stride(0) + x];
  double cb = 128;
  double cr = 128;
  const std::size_t chromaRow = static_cast<std::size_t>(y / 2);
  if (picture.format() == PixelFormat::nv12) {
    const std::uint8_t* pair = picture.plane(1) + chromaRow * picture.stride(1) + (x / 2) * 2;
    cb = pair[0];
    cr = pair[1];
  } else {
    cb = picture.plane(1)[chromaRow * picture.stride(1) + x / 2];
    cr = picture.plane(2)[chromaRow * picture.stride(2) + x / 2];
  }
  // BT.709, video range.
  const double yy = 1.164383 * (luma - 16);
  const double u = cb - 128;
  const double v = cr - 128;
  return Rgb{clampByte(yy + 1.792741 * v), clampByte(yy - 0.213249 * u - 0.532909 * v), clampByte(yy + 2.112402 * u)};
}

}  // namespace tavrel
