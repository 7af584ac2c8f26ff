// End to end in one process: an X server's screen, captured, through the client pipeline and
// the real HEVC encoder into an Annex B file that the system's media tools read back.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "base/manual_scheduler.h"
#include "base/thread_pool.h"
#include "base/uuid.h"
#include "host/capture/frame_attachments.h"
#include "host/capture/host_client_pipeline.h"
#include "platform/capture/linux/x11_screen_capture.h"
#include "platform/display/linux/randr_display_registry.h"
#include "platform/video/hevc_nal_units.h"
#include "platform/video/linux/x265_encoder_backend.h"
#include "platform/video/video_backends.h"
#include "tests/support/child_process.h"
#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x11_painter.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

// Built field by field: g++ 12 at -O1 warns falsely about withBounds' optional strings.
DisplayInfo display(std::uint32_t id, double width, double height, double scale) {
  DisplayInfo info;
  info.displayID = id;
  info.boundsWidth = width;
  info.boundsHeight = height;
  info.backingScaleFactor = scale;
  return info;
}

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

Task<std::expected<void, std::string>> captureRuns() { co_return std::expected<void, std::string>{}; }

struct SentFrames {
  std::mutex mutex;
  std::vector<VideoFrameData> frames;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

TEST(HostClientPipelineX11Test, CapturedScreenBecomesAnHevcStreamOfTheDrawnColours) {
  auto server = testing::XvfbServer::start({.width = kWidth, .height = kHeight, .extraArguments = {"-br"}});
  if (!server) TAVREL_MISSING_PART() << "Xvfb is not installed";
  auto painter = testing::X11Painter::make(server->displayName());
  ASSERT_TRUE(painter);
  painter->fill(0, 0, kWidth / 2, kHeight, 0xff0000);
  painter->fill(kWidth / 2, 0, kWidth / 2, kHeight, 0x0000ff);

  ManualScheduler main;
  ThreadPool pool(2);
  SentFrames sent;
  const auto backend = std::static_pointer_cast<X265EncoderBackend>(makeEncoderBackend(VideoBackendKind::real));
  auto encoder = H265Encoder::make(backend, pool);
  HostClientPipeline::Callbacks callbacks;
  callbacks.sendVideo = [&sent](const VideoFrameData& frame) {
    std::lock_guard lock(sent.mutex);
    sent.frames.push_back(frame);
  };
  callbacks.getDisplayInfo = [] { return std::optional(display(1, kWidth, kHeight, 1.0)); };
  callbacks.ensureSharedCapture = [] { return captureRuns(); };
  auto pipeline = HostClientPipeline::make(HostClientID{Uuid::random()}, RateControlProfile::lan,
                                           encoder, main, pool, std::move(callbacks));
  pipeline->bindEncoderCallbacks();
  pipeline->captureSizePoints = {kWidth, kHeight};
  pipeline->visibleSizePoints = {kWidth, kHeight};
  pipeline->capturePixelWidth = kWidth;
  pipeline->capturePixelHeight = kHeight;
  pipeline->hasVideoRoute = true;
  main.post([&] { pipeline->startStreaming(); });
  ASSERT_TRUE(testing::pumpUntil(main, [&] { return pipeline->streamingActive(); }));

  auto registry = RandrDisplayRegistry::open(server->displayName().c_str());
  ASSERT_TRUE(registry);
  auto capture = X11ScreenCapture::open(*registry, server->displayName().c_str());
  ASSERT_TRUE(capture);
  ShareableContent content;
  capture->fullContent([&](auto answer) { content = answer.value(); });
  ASSERT_EQ(content.displays.size(), 1u);
  StreamConfiguration configuration;
  configuration.width = kWidth;
  configuration.height = kHeight;
  configuration.showsCursor = false;
  configuration.pixelFormat = backend->preferredPixelFormat();
  auto stream = capture->makeStream(content.displays[0], configuration, [](CaptureError) {});
  std::weak_ptr<HostClientPipeline> weak = pipeline;
  ASSERT_TRUE(stream->addOutput(
      [weak](CaptureSample sample) {
        if (!isCompleteFrame(sample)) return;
        if (auto target = weak.lock()) target->ingest(sample, dirtyRects(sample));
      },
      main));
  bool started = false;
  stream->start([&](std::optional<CaptureError> error) {
    EXPECT_FALSE(error);
    main.post([&] { started = true; });
  });
  ASSERT_TRUE(testing::pumpUntil(main, [&] { return started; }));
  ASSERT_TRUE(testing::pumpUntil(main, [&] { return sent.count() >= 1; }));

  bool stopped = false;
  stream->stop([&](std::optional<CaptureError>) { main.post([&] { stopped = true; }); });
  ASSERT_TRUE(testing::pumpUntil(main, [&] { return stopped; }));
  main.post([&] { pipeline->stop(); });
  main.runUntilIdle();
  // Whole-display frames captured in the encoder's layout are coded as captured.
  EXPECT_EQ(backend->convertedPictures(), 0);

  testing::TempDir dir;
  const auto path = dir / "stream.h265";
  {
    std::lock_guard lock(sent.mutex);
    ASSERT_TRUE(sent.frames.front().isKeyFrame);
    Bytes annexB;
    for (const auto& frame : sent.frames) {
      for (const auto& parameterSet : frame.parameterSets) hevc::appendAnnexB(annexB, parameterSet);
      auto picture = hevc::lengthPrefixedToAnnexB(ByteView(frame.bufferData.data(), frame.bufferData.size()));
      ASSERT_TRUE(picture.has_value());
      annexB.insert(annexB.end(), picture->begin(), picture->end());
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(annexB.data()),
                                                static_cast<std::streamsize>(annexB.size()));
  }

  const auto probe = testing::runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=codec_name,width,height", "-of", "csv=p=0", path.string()},
                                         {}, 60.0);
  ASSERT_EQ(probe.exitCode, 0) << probe.summary();
  EXPECT_EQ(probe.output.substr(0, probe.output.find_last_not_of("\r\n") + 1), "hevc,1920,1080");

  const auto rgbPath = dir / "first.rgb";
  const auto decode = testing::runCommand({"ffmpeg", "-v", "error", "-y", "-i", path.string(), "-frames:v", "1", "-f",
                                           "rawvideo", "-pix_fmt", "rgb24", rgbPath.string()},
                                          {}, 60.0);
  ASSERT_EQ(decode.exitCode, 0) << decode.summary();
  std::ifstream in(rgbPath, std::ios::binary);
  std::vector<unsigned char> rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(rgb.size(), static_cast<std::size_t>(kWidth) * kHeight * 3);
  auto pixel = [&](int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * kWidth + x) * 3;
    return std::array<int, 3>{rgb[at], rgb[at + 1], rgb[at + 2]};
  };
  for (auto [x, y, r, b] : {std::array<int, 4>{480, 540, 255, 0}, std::array<int, 4>{1440, 540, 0, 255}}) {
    const auto got = pixel(x, y);
    SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
    EXPECT_NEAR(got[0], r, 24);
    EXPECT_NEAR(got[1], 0, 24);
    EXPECT_NEAR(got[2], b, 24);
  }
}

}  // namespace
}  // namespace tavrel
