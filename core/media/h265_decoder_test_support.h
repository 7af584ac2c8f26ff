#pragma once

// Fixtures shared by the decoder's tests (header only: not part of the library).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/manual_scheduler.h"
#include "core/media/h265_decoder.h"
#include "core/media/h265_encoder_test_support.h"
#include "platform/video/hevc_nal_units.h"
#include "platform/video/sim/sim_decoder_backend.h"

namespace tavrel::testing {

// VPS, SPS and PPS with valid headers; the SPS names 64 x 36 for the simulated session.
inline std::vector<Bytes> simParameterSets() {
  return {Bytes{0x40, 0x01, 0x0c}, Bytes{0x42, 0x01, 'S', 'I', 'M', 0, 64, 0, 36}, Bytes{0x44, 0x01, 0xc1}};
}

inline std::shared_ptr<SimDecoderBackend> manualSimDecoder() {
  SimDecoderBackend::Options options;
  options.delivery = SimDelivery::manual;
  return std::make_shared<SimDecoderBackend>(options);
}

// What the decoder's callbacks received; they may come from the session's own thread.
class DecoderOutputs {
 public:
  struct Decoded {
    std::shared_ptr<const PixelBuffer> picture;
    MediaTime presentationTime;
    VideoFrameData frame;
  };

  H265Decoder::Callbacks callbacks() {
    return {[this](std::shared_ptr<const PixelBuffer> picture, MediaTime pts, const VideoFrameData& frame) {
              note([&] { decoded_.push_back({std::move(picture), pts, frame}); });
            },
            [this](const H265DecoderError& error) { note([&] { errors_.push_back(error); }); },
            [this] { note([&] { ++needKeyframe_; }); },
            [this] { note([&] { ++submitted_; }); },
            [this] { note([&] { ++dropped_; }); }};
  }

  std::vector<Decoded> decoded() const {
    std::lock_guard lock(mutex_);
    return decoded_;
  }
  // The numbers the simulated session painted into the pictures' luma.
  std::vector<int> decodedNumbers() const {
    std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (const auto& d : decoded_) out.push_back(d.picture->plane(0)[0]);
    return out;
  }
  std::vector<H265DecoderError> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  int needKeyframe() const {
    std::lock_guard lock(mutex_);
    return needKeyframe_;
  }
  int submitted() const {
    std::lock_guard lock(mutex_);
    return submitted_;
  }
  int dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  // Waits (bounded) for the next callback.
  void waitForChange(std::chrono::milliseconds atMost) {
    std::unique_lock lock(mutex_);
    const auto seen = changes_;
    changed_.wait_for(lock, atMost, [&] { return changes_ != seen; });
  }

 private:
  template <class F>
  void note(F&& f) {
    std::lock_guard lock(mutex_);
    f();
    ++changes_;
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t changes_ = 0;
  std::vector<Decoded> decoded_;
  std::vector<H265DecoderError> errors_;
  int needKeyframe_ = 0;
  int submitted_ = 0;
  int dropped_ = 0;
};

// A decoder whose queue runs on the test's ManualScheduler (virtual time).
struct DecoderRig {
  DecoderRig(ManualScheduler& scheduler, std::shared_ptr<DecoderBackend> backend)
      : scheduler(scheduler), decoder(H265Decoder::make(std::move(backend), scheduler, scheduler)) {
    decoder->setCallbacks(outputs.callbacks());
  }
  ~DecoderRig() {
    // Steps that hold the decoder strongly (reset) run before it goes.
    scheduler.runUntilIdle();
    decoder.reset();
    scheduler.runUntilIdle();
  }

  // Simulated session: runs the queue and answers every frame until nothing moves.
  void pumpSim(SimDecoderBackend& sim) {
    scheduler.runUntilIdle();
    while (sim.deliverAll() > 0) scheduler.runUntilIdle();
  }

  // A session answering on its own thread: runs the queue until every admitted frame is
  // settled. Bounded, so that a broken decoder fails instead of hanging.
  bool settle() {
    for (int round = 0; round < 12000; ++round) {
      scheduler.runUntilIdle();
      if (decoder->framesInFlight() == 0 && decoder->framesWaiting() == 0) {
        scheduler.runUntilIdle();
        return true;
      }
      outputs.waitForChange(std::chrono::milliseconds(5));
    }
    return false;
  }

  ManualScheduler& scheduler;
  DecoderOutputs outputs;
  std::shared_ptr<H265Decoder> decoder;
};

}  // namespace tavrel::testing
