#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "platform/system/wakeful_cores.h"
#include "platform/video/encoder_backend.h"
#include "platform/video/linux/x265_prepared_encoders.h"

struct x265_param;

namespace tavrel {

// HEVC encoding with libx265, tuned for the lowest latency (see applyX265SessionSettings),
// so every frame comes out of the call that encodes it. Each session encodes on its own
// worker thread, which is also the thread its handlers run on.
//
// How the session's properties are honoured:
//   - AverageBitRate, DataRateLimits and ExpectedFrameRate drive QpRateController, which
//     picks each frame's quantiser (the library runs at a fixed quantiser per frame): the
//     library's own rate control cannot be changed once it runs, and these change live.
//     Without a data-rate limit, bursts are held to 1.5 x the average over one second.
//   - Sizes, property values and the placement of key frames follow EncoderSessionRules,
//     shared with the simulated backend (the library cannot change its own interval live).
//     Key frames are forced here as IDR pictures; there are no scene-cut key frames. Encoding
//     is always real-time whatever RealTime says.
//   - A machine too slow for the frame rate is given coarser frames, which it encodes faster
//     (QpRateController's speed floor), from the time each encode call takes on the options'
//     clock, and while that floor is raised the library skips work it can do without
//     (applyX265FastSettings, changed while it runs); followMachineSpeed turns this off.
//   - PixelTransfer: pictures of another size are scaled with libswscale (area averaging
//     when DownsamplingMode::average is asked, bilinear otherwise); NV12 input is converted
//     to the encoder's planar 4:2:0. An I420 picture of the session's size (the preferred
//     layout) is coded where it lies: no conversion, no copy.
//   - prepareAhead() opens an encoder of that size on a thread of its own and codes a few
//     pictures with it, and a session that ends gives its encoder back (see
//     X265PreparedEncoders); the next session of that size and frame rate takes either over
//     if it is ready by the time the session opens, and starts with a key frame as every
//     session does.
//   - Parameter sets come from the encoder's headers (not repeated in the stream) and ride
//     on every sample.
// setProperty() waits for a frame being encoded at that moment (a few milliseconds), since
// the library's state is shared with the worker.
// Every session of the process uses 32-pixel coding-tree units (the library requires one
// size per process); a session smaller than that is coded padded, and its parameter set
// crops the padding away.
// The first frame after a still screen is encoded with the process's cores kept awake
// (WakefulCores), from the moment it is handed over until it is encoded: the library's row
// threads wake each other dozens of times a frame, and a core left idle is slow to wake.
// Frames of a stream follow each other closely enough not to need it.
struct X265EncoderOptions {
  // Worker threads of the library's pool per session; 0: one per core this process may use.
  int poolThreads = 0;
  // Average bitrate used while the owner has set none.
  std::int64_t defaultBitsPerSecond = 2'000'000;
  // How long after the last encode the screen counts as still; none: the cores are never
  // kept awake.
  std::optional<std::chrono::milliseconds> stillness = std::chrono::milliseconds(50);
  // How long an encoder prepared ahead (prepareAhead) or given back by a session that ended
  // waits for the next session.
  std::chrono::milliseconds preparedKeep = std::chrono::seconds(20);
  // How long either waits once no session is likely (dropPreparedAhead): a viewer that left
  // often comes straight back, and a phone that connected only to pair comes back to view.
  // Well inside the time the host takes to give memory back once idle.
  std::chrono::milliseconds preparedLinger = std::chrono::seconds(4);
  // How long a preparation a viewer waits for, once open, waits for its session before it
  // runs in (X265PreparedEncoders::kImminentWait).
  std::chrono::milliseconds preparedImminentWait = X265PreparedEncoders::kImminentWait;
  X265PreparedEncoders::Hooks preparedHooks;
  // Coarser frames while the machine encodes slower than the frame rate. Off where a stream
  // must come out the same whatever the machine's load.
  bool followMachineSpeed = true;
  // Times each encode; the system clock when null. Must outlive the backend's sessions.
  const Clock* clock = nullptr;
};

// The library settings of every session, for a session of `width` x `height` planned at
// `framesPerSecond`, on top of the fast zero-latency preset: no B-frames, no look-ahead, one
// frame thread (every frame comes out of the call that encodes it), rows in parallel
// (wavefront), 32-pixel coding-tree units down to 8-pixel coding units (the small units keep
// text sharp), the rate-distortion level that is fastest at that quality, a star motion search
// (scrolls), no deblocking filter, and a fixed quantiser the session sets per frame; chosen
// by x265_settings_bench. Exposed so that a benchmark can run the library bare with exactly
// these settings. False when the library refuses them.
bool applyX265SessionSettings(x265_param& param, int width, int height, int framesPerSecond, int poolThreads,
                              std::string& pools);
// What a session changes of those while the machine encodes slower than the frame rate: only
// settings the library takes while it runs. False when the library refuses them.
bool applyX265FastSettings(x265_param& param);

class X265EncoderBackend final : public EncoderBackend {
 public:
  explicit X265EncoderBackend(X265EncoderOptions options = {});
  std::string_view name() const override { return "x265"; }
  PixelFormat preferredPixelFormat() const override { return PixelFormat::i420; }
  std::expected<std::unique_ptr<EncoderSession>, VideoStatus> createSession(const EncoderSessionSpec& spec) override;
  void prepareAhead(const EncoderSessionSpec& spec, std::int32_t framesPerSecond,
                    PreparationUrgency urgency = PreparationUrgency::likely) override;
  void dropPreparedAhead() override;

  // Sessions that took over an encoder prepared ahead, and one an earlier session gave back.
  std::int64_t preparedSessionsTaken() const { return prepared_->taken(); }
  std::int64_t givenBackSessionsTaken() const { return prepared_->takenBack(); }
  // Pictures the sessions had to convert or scale before coding them.
  std::int64_t convertedPictures() const { return convertedPictures_->load(); }
  // Pictures the sessions coded with the faster settings of a machine that fell behind.
  std::int64_t fastPictures() const { return fastPictures_->load(); }

  // Shared by the backend's sessions; none when the options keep no cores awake.
  const std::shared_ptr<WakefulCores>& wakefulCores() const { return wakefulCores_; }

 private:
  X265EncoderOptions options_;
  std::shared_ptr<WakefulCores> wakefulCores_;
  std::shared_ptr<X265PreparedEncoders> prepared_;
  std::shared_ptr<std::atomic<std::int64_t>> convertedPictures_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<std::int64_t>> fastPictures_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace tavrel
