#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/executor.h"
#include "core/models/video_frame_data.h"

namespace tavrel {

class H265Encoder;
class PixelBuffer;

// The phone's camera, played: a 1280 × 720 picture of one colour (or the moving test
// pattern), encoded as HEVC at 30 frames a second while the host wants camera frames, each
// handed to `send`. A key frame follows every request for one.
class ClientCameraSender {
 public:
  // "red", "green", "blue" or "pattern".
  static constexpr std::string_view usage = "red|green|blue|pattern";
  static std::expected<std::unique_ptr<ClientCameraSender>, std::string> make(
      std::string_view picture, QueueFactory& queues, std::function<void(const VideoFrameData&)> send);
  ~ClientCameraSender();

  void setWanted(bool wanted);
  void requestKeyFrame();
  std::int64_t framesSent() const { return sent_.load(); }

 private:
  ClientCameraSender() = default;
  void run(std::stop_token stop);

  std::shared_ptr<H265Encoder> encoder_;
  std::shared_ptr<PixelBuffer> picture_;
  bool pattern_ = false;
  std::atomic<bool> wanted_{false};
  std::atomic<std::int64_t> sent_{0};
  std::jthread ticker_;
};

}  // namespace tavrel
