#pragma once

// Fixtures shared by the encoder's tests (header only: not part of the library).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/manual_scheduler.h"
#include "core/logging/tavrel_log_tee.h"
#include "core/media/h265_encoder.h"
#include "platform/video/sim/sim_encoder_backend.h"
#include "tests/support/log_capture.h"

namespace tavrel::testing {

// What the encoder's callbacks received.
struct EncoderOutputs {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<VideoFrameData> frames;
  std::vector<H265EncoderError> errors;
  std::vector<double> durationsMs;

  H265Encoder::Callbacks callbacks() {
    return {[this](const VideoFrameData& frame) {
              std::lock_guard lock(mutex);
              frames.push_back(frame);
              changed.notify_all();
            },
            [this](const H265EncoderError& error) {
              std::lock_guard lock(mutex);
              errors.push_back(error);
            },
            [this](double ms) {
              std::lock_guard lock(mutex);
              durationsMs.push_back(ms);
            }};
  }
  // For encoders on real threads. Bounded, so that a broken encoder fails instead of hanging.
  bool waitForFrames(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return frames.size() >= count; });
  }
  std::vector<double> presentationTimes() const {
    std::lock_guard lock(mutex);
    std::vector<double> out;
    for (const auto& frame : frames) out.push_back(frame.presentationTime);
    return out;
  }
};

// An encoder on the simulated backend, everything on the test's thread: the encoder queue
// runs on a ManualScheduler (virtual time), the session answers when the test delivers.
class SimEncoderTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 64;
  static constexpr int kHeight = 36;

  SimEncoderTest() {
    SimEncoderBackend::Options options;
    options.delivery = SimDelivery::manual;
    options.clock = &scheduler;
    backend = std::make_shared<SimEncoderBackend>(options);
    encoder = H265Encoder::make(backend, scheduler, scheduler, &scheduler);
    encoder->setCallbacks(outputs.callbacks());
  }
  ~SimEncoderTest() override {
    // Steps that hold the encoder strongly (stop) must run before the scheduler goes.
    scheduler.runUntilIdle();
    encoder.reset();
    scheduler.runUntilIdle();
  }

  void configureAndStart(int width = kWidth, int height = kHeight) {
    ASSERT_TRUE(encoder->configure(width, height, 1.0).has_value());
    encoder->start();
  }

  static MediaTime frameTime(int index) { return MediaTime::make(index * 10, 600); }

  // Checks out a pool buffer and submits it as frame `index`; answers the buffer.
  std::shared_ptr<PixelBuffer> submitOwned(int index) {
    auto buffer = encoder->checkoutBuffer();
    EXPECT_NE(buffer, nullptr);
    encoder->encodeOwned(buffer, frameTime(index), frameTime(1), index, 0, 100, 50);
    return buffer;
  }

  // Runs the encoder queue, then answers every frame the session has.
  void pump() {
    scheduler.runUntilIdle();
    while (backend->deliverAll() > 0) scheduler.runUntilIdle();
  }

  std::vector<SimEncoderBackend::FrameRecord> sessionFrames() const { return backend->frames(); }

  ManualScheduler scheduler;
  std::shared_ptr<SimEncoderBackend> backend;
  EncoderOutputs outputs;
  std::shared_ptr<H265Encoder> encoder;
};

}  // namespace tavrel::testing
