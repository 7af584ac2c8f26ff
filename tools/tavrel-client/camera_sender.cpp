#include "tools/tavrel-client/camera_sender.h"

#include <algorithm>
#include <chrono>

#include "core/media/h265_encoder.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video/test_pattern.h"
#include "platform/video/video_backends.h"

namespace tavrel {

namespace {

constexpr int kCameraWidth = 1280;
constexpr int kCameraHeight = 720;
constexpr int kCameraRate = 30;

}  // namespace

std::expected<std::unique_ptr<ClientCameraSender>, std::string> ClientCameraSender::make(
    std::string_view picture, QueueFactory& queues, std::function<void(const VideoFrameData&)> send) {
  // BT.601 video-range colours, as a phone's camera encoder writes them.
  struct Colour {
    std::string_view name;
    std::uint8_t y, cb, cr;
  };
  static constexpr Colour colours[] = {{"red", 81, 90, 240}, {"green", 145, 54, 34}, {"blue", 41, 240, 110}};
  std::unique_ptr<ClientCameraSender> sender(new ClientCameraSender());
  sender->picture_ = PixelBuffer::make(PixelFormat::nv12, kCameraWidth, kCameraHeight);
  if (picture == "pattern") {
    sender->pattern_ = true;
  } else {
    const auto* found = std::ranges::find(colours, picture, &Colour::name);
    if (found == std::end(colours)) return std::unexpected("--camera takes " + std::string(usage));
    sender->picture_->fill(found->y, found->cb, found->cr);
  }
  auto encoder = H265Encoder::make(makeEncoderBackend(VideoBackendKind::real), queues);
  if (!encoder->configure(kCameraWidth, kCameraHeight, 1.0)) return std::unexpected("the camera encoder did not start");
  encoder->setExpectedFrameRate(kCameraRate);
  H265Encoder::Callbacks callbacks;
  callbacks.onEncodedFrame = [raw = sender.get(), send = std::move(send)](const VideoFrameData& frame) {
    raw->sent_.fetch_add(1);
    send(frame);
  };
  encoder->setCallbacks(std::move(callbacks));
  encoder->start();
  sender->encoder_ = std::move(encoder);
  sender->ticker_ = std::jthread([raw = sender.get()](std::stop_token stop) { raw->run(std::move(stop)); });
  return sender;
}

ClientCameraSender::~ClientCameraSender() {
  ticker_.request_stop();
  if (ticker_.joinable()) ticker_.join();
  if (!encoder_) return;
  // Stopped first: after the queue has run the stop no frame is handed to `send` any more.
  encoder_->stop();
  encoder_->pause();
}

void ClientCameraSender::setWanted(bool wanted) {
  if (wanted && !wanted_.exchange(true)) encoder_->requestKeyFrame();
  if (!wanted) wanted_ = false;
}

void ClientCameraSender::requestKeyFrame() { encoder_->requestKeyFrame(); }

void ClientCameraSender::run(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now();
  for (int index = 0; !stop.stop_requested(); ++index) {
    next += std::chrono::milliseconds(1000 / kCameraRate);
    std::this_thread::sleep_until(next);
    if (!wanted_) continue;
    std::shared_ptr<const PixelBuffer> frame = picture_;
    if (pattern_) {
      auto drawn = PixelBuffer::make(PixelFormat::nv12, kCameraWidth, kCameraHeight);
      drawTestPattern(*drawn, index);
      frame = std::move(drawn);
    }
    encoder_->encodeBorrowed(frame, MediaTime::fromSeconds(index / static_cast<double>(kCameraRate), 600),
                             MediaTime::make(20, 600), 0, 0, kCameraWidth, kCameraHeight);
  }
}

}  // namespace tavrel
