#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "platform/video/decoder_backend.h"
#include "platform/video/sim/sim_delivery.h"

namespace tavrel {

// A deterministic decoder for tests of the media layer. It checks samples exactly as the
// real backend does (every length prefix, every NAL header) and answers each accepted
// sample with a picture: of the size named in a parameter-set list made by the simulated
// encoder, else of the options' default size; its luma is the low byte of the frame number
// that the simulated encoder wrote into the slice (or of a running count for other data),
// its chroma 128.
//
// Tests inject refusals and failures, pictures that do not come, frames that never
// complete and answers that come only when the test says, and read back what was asked.
class SimDecoderBackend final : public DecoderBackend {
 public:
  struct Options {
    SimDelivery delivery = SimDelivery::worker;
    int defaultWidth = 64;
    int defaultHeight = 64;
  };
  struct SessionRecord {
    HevcFormatDescription format;
    DecoderSessionOptions options;
    bool invalidated = false;
    int waitCalls = 0;  // waitForPendingFrames()
  };
  struct FrameRecord {
    std::size_t session = 0;  // index into sessions()
    DecodeTiming timing;
    std::size_t bytes = 0;
    bool containsKeyFrame = false;  // an IDR/CRA/BLA NAL unit among the sample's
    VideoStatus submitStatus = VideoStatus::ok;
  };

  SimDecoderBackend();
  explicit SimDecoderBackend(Options options);
  ~SimDecoderBackend() override;

  std::string_view name() const override { return "sim"; }
  std::expected<HevcFormatDescription, VideoStatus> makeFormatDescription(
      std::span<const Bytes> parameterSets) override;
  std::expected<std::unique_ptr<DecoderSession>, VideoStatus> createSession(
      const HevcFormatDescription& format, const DecoderSessionOptions& options) override;

  // --- faults (each applies to the next matching calls of any session) ---
  void failFormatDescription(VideoStatus status, int times = 1);
  void failSessionCreation(VideoStatus status, int times = 1);
  void failDecodes(VideoStatus status, int frames, SimFailureStage stage = SimFailureStage::output);
  // The next `frames` are answered `ok` without a picture.
  void dropPictures(int frames);
  // The next `frames` are never answered until the session is invalidated; they do not
  // count for waitForPendingFrames().
  void holdFrames(int frames);

  // --- manual delivery ---
  // (A session's waitForPendingFrames() then answers that session's waiting frames on the
  // calling thread.)
  std::size_t waitingAnswers() const;
  std::size_t deliver(std::size_t count = 1);
  std::size_t deliverAll() { return deliver(SIZE_MAX); }

  // --- what was asked ---
  std::vector<SessionRecord> sessions() const;
  std::vector<FrameRecord> frames() const;
  std::size_t liveSessions() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrel
