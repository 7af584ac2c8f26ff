#include "platform/camera/linux/pipewire_camera_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>

#include "platform/camera/camera_placeholder_renderer.h"
#include "tests/support/child_process.h"
#include "tests/support/pump.h"
#include "tests/support/private_pipewire.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using testing::PrivatePipeWire;

VirtualCameraSpec cameraSpec(const std::string& name, const std::string& description) {
  return {.nodeName = name,
          .description = description,
          .streamingClientsKey = "4cc_ccnt_glob_0000",
          .activeWidthKey = "4cc_cwid_glob_0000",
          .activeHeightKey = "4cc_chgt_glob_0000",
          .statusMessageKey = "4cc_cmsg_glob_0000",
          .defaultStatusMessage = "Open Tavrel on your computer"};
}

std::shared_ptr<const PixelBuffer> cameraColourFrame(int width, int height, std::uint8_t y, std::uint8_t cb,
                                               std::uint8_t cr) {
  auto picture = PixelBuffer::make(PixelFormat::i420, width, height);
  picture->fill(y, cb, cr);
  return picture;
}

// The colour matrix and range a node's negotiated format declares, as any reader of the graph
// sees them (pw-cli prints the values by number: the SPA enumerations'); empty texts where it
// declares none; none before the node has a format.
struct DeclaredColour {
  std::string matrix;  // "BT601", "BT709" or another number
  std::string range;   // "16-235", "0-255" or another number
};
std::optional<DeclaredColour> declaredColour(const PrivatePipeWire& pipewire, std::uint32_t node) {
  const auto listed =
      testing::runCommand({"pw-cli", "enum-params", std::to_string(node), "Format"}, pipewire.environment(), 5.0);
  if (listed.output.find("Param:Format:Video:format") == std::string::npos) return std::nullopt;
  const auto idOf = [&](const std::string& key) -> std::optional<int> {
    std::smatch found;
    if (!std::regex_search(listed.output, found, std::regex("Video:" + key + R"( [^\n]*\n\s*Id (\d+))"))) {
      return std::nullopt;
    }
    return std::stoi(found[1]);
  };
  // SPA's numbers: spa_video_color_matrix and spa_video_color_range.
  constexpr int kMatrixBT709 = 3, kMatrixBT601 = 4, kRangeFull = 1, kRangeVideo = 2;
  DeclaredColour colour;
  if (const auto matrix = idOf("colorMatrix")) {
    colour.matrix = *matrix == kMatrixBT601   ? "BT601"
                    : *matrix == kMatrixBT709 ? "BT709"
                                                              : std::to_string(*matrix);
  }
  if (const auto range = idOf("colorRange")) {
    colour.range = *range == kRangeVideo  ? "16-235"
                   : *range == kRangeFull ? "0-255"
                                                            : std::to_string(*range);
  }
  return colour;
}

// A Y'CbCr sample as RGB, the way a reader turns it: by the declared matrix and range, and
// where the format declares none, by what readers take an HD picture for (BT.709, video range).
std::array<int, 3> cameraRGB(const DeclaredColour& colour, int y, int cb, int cr) {
  const bool bt601 = colour.matrix == "BT601";
  const bool full = colour.range == "0-255";
  const double kr = bt601 ? 0.299 : 0.2126;
  const double kb = bt601 ? 0.114 : 0.0722;
  const double luma = full ? y / 255.0 : (y - 16) / 219.0;
  const double pb = (cb - 128) / (full ? 255.0 : 224.0);
  const double pr = (cr - 128) / (full ? 255.0 : 224.0);
  const double r = luma + 2 * (1 - kr) * pr;
  const double b = luma + 2 * (1 - kb) * pb;
  const double g = (luma - kr * r - kb * b) / (1 - kr - kb);
  const auto channel = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return {channel(r), channel(g), channel(b)};
}

// What a reader of a camera gets, gathered for the test thread.
class PictureTap {
 public:
  LocalCameraCallbacks callbacks() {
    return {.onPicture =
                [this](std::shared_ptr<const PixelBuffer> picture) {
                  std::lock_guard lock(mutex_);
                  last_ = std::move(picture);
                  ++count_;
                  changed_.notify_all();
                },
            .onEnded =
                [this](const CameraGraphError& error) {
                  std::lock_guard lock(mutex_);
                  ended_ = error;
                  changed_.notify_all();
                }};
  }
  // Waits for a picture whose centre has this luma (and chroma, when given).
  bool awaitCentre(std::uint8_t y, std::optional<std::pair<std::uint8_t, std::uint8_t>> chroma = std::nullopt,
                   double seconds = 10.0) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      if (!last_) return false;
      const int cx = last_->width() / 2, cy = last_->height() / 2;
      if (last_->plane(0)[cy * last_->stride(0) + cx] != y) return false;
      if (!chroma) return true;
      return last_->plane(1)[cy / 2 * last_->stride(1) + cx / 2] == chroma->first &&
             last_->plane(2)[cy / 2 * last_->stride(2) + cx / 2] == chroma->second;
    });
  }
  std::shared_ptr<const PixelBuffer> last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<const PixelBuffer> last_;
  int count_ = 0;
  std::optional<CameraGraphError> ended_;
};

// The states an observer of the virtual camera was told of.
class StateTap {
 public:
  std::function<void(const VirtualCameraState&)> observer() {
    return [this](const VirtualCameraState& state) {
      std::lock_guard lock(mutex_);
      last_ = state;
      changed_.notify_all();
    };
  }
  bool awaitClients(std::uint32_t count, double seconds = 10.0) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return last_.streamingClients == count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  VirtualCameraState last_;
};

class PipeWireCameraGraphTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_.start();
    pipewire_ = suite_.pipewire();
  }
  static void TearDownTestSuite() {
    pipewire_ = nullptr;
    suite_.stop();
  }
  void SetUp() override {
    ASSERT_NE(pipewire_, nullptr) << suite_.failure();
    for (auto* graph : {&host_, &reader_}) {
      auto connected = PipeWireCameraGraph::connect(pipewire_->remote());
      ASSERT_TRUE(connected.has_value()) << describe(connected.error());
      *graph = *connected;
    }
  }
  // A node property as `pw-cli info` shows it to any reader of the graph.
  bool nodePropertyReads(std::uint32_t node, const std::string& key, const std::string& value) {
    return testing::waitUntil(
        [&] {
          const auto info = testing::runCommand({"pw-cli", "info", std::to_string(node)}, pipewire_->environment(), 5.0);
          return info.output.find(key + " = \"" + value + "\"") != std::string::npos;
        },
        std::chrono::seconds(10));
  }

  static testing::SuitePipeWire suite_;
  static PrivatePipeWire* pipewire_;
  std::shared_ptr<CameraGraph> host_;
  std::shared_ptr<CameraGraph> reader_;
};

testing::SuitePipeWire PipeWireCameraGraphTest::suite_;
PrivatePipeWire* PipeWireCameraGraphTest::pipewire_ = nullptr;

TEST_F(PipeWireCameraGraphTest, AReaderSeesThePlaceholderThenTheFramesAndTheGraphSeesTheProperties) {
  auto published = host_->publishVirtualCamera(cameraSpec("quolm.tavrel.camera.device", "Tavrel Camera"));
  ASSERT_TRUE(published.has_value()) << describe(published.error());
  auto& camera = **published;
  StateTap states;
  camera.observe(states.observer());
  const auto id = camera.deviceID();
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(pipewire_->hasNode("quolm.tavrel.camera.device"));
  EXPECT_TRUE(nodePropertyReads(*id, "media.class", "Video/Source"));
  EXPECT_TRUE(nodePropertyReads(*id, "node.description", "Tavrel Camera"));
  EXPECT_TRUE(nodePropertyReads(*id, "4cc_cmsg_glob_0000", "Open Tavrel on your computer"));

  {
    PictureTap tap;
    auto feed = reader_->openLocalCamera("", tap.callbacks());
    ASSERT_TRUE(feed.has_value()) << describe(feed.error());
    EXPECT_EQ((*feed)->cameraName(), "quolm.tavrel.camera.device");
    ASSERT_TRUE(states.awaitClients(1));
    EXPECT_TRUE(nodePropertyReads(*id, "4cc_ccnt_glob_0000", "1"));
    EXPECT_TRUE(nodePropertyReads(*id, "4cc_cwid_glob_0000", "1280"));
    EXPECT_TRUE(nodePropertyReads(*id, "4cc_chgt_glob_0000", "720"));
    // The placeholder: background at the centre of a 1280 × 720 picture.
    ASSERT_TRUE(tap.awaitCentre(CameraPlaceholderRenderer::backgroundLuma));
    EXPECT_EQ(tap.last()->width(), 1280);

    camera.setStatusMessage("Waiting for Test Phone");
    EXPECT_TRUE(nodePropertyReads(*id, "4cc_cmsg_glob_0000", "Waiting for Test Phone"));
    camera.present(cameraColourFrame(1280, 720, 81, 90, 240));  // red
    EXPECT_TRUE(tap.awaitCentre(81, std::pair<std::uint8_t, std::uint8_t>{90, 240}));
  }
  // The reader gone: no consumer streams any more.
  EXPECT_TRUE(states.awaitClients(0));
  EXPECT_TRUE(nodePropertyReads(*id, "4cc_ccnt_glob_0000", "0"));
}

TEST_F(PipeWireCameraGraphTest, TheComputersOwnCameraIsTheFirstOtherCamera) {
  auto ours = host_->publishVirtualCamera(cameraSpec("quolm.tavrel.camera.device", "Tavrel Camera"));
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(reader_->openLocalCamera("quolm.tavrel.camera.device", {}).error().kind, CameraGraphError::Kind::noCamera);

  auto test = reader_->publishVirtualCamera(cameraSpec("test-camera", "Test Camera"));
  ASSERT_TRUE(test.has_value());
  (*test)->present(cameraColourFrame(1280, 720, 145, 54, 34));  // green
  PictureTap tap;
  auto feed = host_->openLocalCamera("quolm.tavrel.camera.device", tap.callbacks());
  ASSERT_TRUE(feed.has_value()) << describe(feed.error());
  EXPECT_EQ((*feed)->cameraName(), "test-camera");
  EXPECT_TRUE(tap.awaitCentre(145, std::pair<std::uint8_t, std::uint8_t>{54, 34}));
}

// The pictures are BT.601 in video range, and the format says so: a reader that turns the
// samples into colours by the declaration sees pure red and pure green, within 4 of each.
TEST_F(PipeWireCameraGraphTest, AReaderSeesTheColoursThePicturesHold) {
  auto published = host_->publishVirtualCamera(cameraSpec("quolm.tavrel.camera.device", "Tavrel Camera"));
  ASSERT_TRUE(published.has_value()) << describe(published.error());
  auto& camera = **published;
  const auto id = camera.deviceID();
  ASSERT_TRUE(id.has_value());
  PictureTap tap;
  auto feed = reader_->openLocalCamera("", tap.callbacks());
  ASSERT_TRUE(feed.has_value()) << describe(feed.error());
  ASSERT_TRUE(tap.awaitCentre(CameraPlaceholderRenderer::backgroundLuma));
  std::optional<DeclaredColour> declared;
  ASSERT_TRUE(testing::waitUntil([&] { return (declared = declaredColour(*pipewire_, *id)).has_value(); },
                                 std::chrono::seconds(10)));
  struct Case {
    const char* name;
    std::uint8_t y, cb, cr;
    std::array<int, 3> rgb;
  };
  for (const Case& c : {Case{"red", 81, 90, 240, {255, 0, 0}}, Case{"green", 145, 54, 34, {0, 255, 0}}}) {
    SCOPED_TRACE(c.name);
    camera.present(cameraColourFrame(1280, 720, c.y, c.cb, c.cr));
    ASSERT_TRUE(tap.awaitCentre(c.y, std::pair<std::uint8_t, std::uint8_t>{c.cb, c.cr}));
    const auto seen = cameraRGB(*declared, c.y, c.cb, c.cr);
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(seen[channel], c.rgb[channel], 4) << "channel " << channel << " with matrix " << declared->matrix
                                                    << " range " << declared->range;
    }
  }
}

// Access is a server that still answers us: a server of the test's own is ended under a
// published camera.
TEST(PipeWireCameraGraphAccessTest, AccessHoldsWhileTheServerAnswersAndEndsWithIt) {
  testing::TempDir folder;
  auto started = PrivatePipeWire::start(folder.path());
  ASSERT_TRUE(started.has_value()) << started.error();
  std::optional<PrivatePipeWire> pipewire(std::move(*started));
  auto connected = PipeWireCameraGraph::connect(pipewire->remote());
  ASSERT_TRUE(connected.has_value()) << describe(connected.error());
  auto graph = *connected;
  auto published = graph->publishVirtualCamera(cameraSpec("quolm.tavrel.camera.device", "Tavrel Camera"));
  ASSERT_TRUE(published.has_value()) << describe(published.error());
  EXPECT_TRUE(graph->checkAccess().has_value());
  EXPECT_TRUE((*published)->deviceID().has_value());

  pipewire.reset();
  const auto after = graph->checkAccess();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, CameraGraphError::Kind::lost) << describe(after.error());
  EXPECT_FALSE((*published)->deviceID().has_value());
}

}  // namespace
}  // namespace tavrel
