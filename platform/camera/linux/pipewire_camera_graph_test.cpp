#include "platform/camera/linux/pipewire_camera_graph.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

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
