// The host program with a PipeWire of the test's own: "Tavrel Camera" is a camera of the
// graph; a reader of the test's sees its placeholder, then the phone's colour once the
// reference client sends camera frames (demand on while the reader reads, off when it stops),
// and the placeholder again for a new reader after the phone and the last reader have gone.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "platform/camera/camera_placeholder_renderer.h"
#include "platform/camera/linux/pipewire_camera_graph.h"
#include "tests/e2e/program_runs.h"
#include "tests/support/missing_part.h"
#include "tests/support/private_pipewire.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using testing::ClientProgram;
using testing::HostProgram;

// The centre of the pictures a reader of "Tavrel Camera" gets.
class CameraReader {
 public:
  explicit CameraReader(CameraGraph& graph) {
    auto feed = graph.openLocalCamera("", {.onPicture =
                                               [this](std::shared_ptr<const PixelBuffer> picture) {
                                                 std::lock_guard lock(mutex_);
                                                 const int cx = picture->width() / 2, cy = picture->height() / 2;
                                                 centre_ = {picture->plane(0)[cy * picture->stride(0) + cx],
                                                            picture->plane(1)[cy / 2 * picture->stride(1) + cx / 2],
                                                            picture->plane(2)[cy / 2 * picture->stride(2) + cx / 2]};
                                                 changed_.notify_all();
                                               },
                                           .onEnded = nullptr});
    if (feed) feed_ = std::move(*feed);
  }
  bool reading() const { return feed_ != nullptr; }
  bool awaitAnyPicture(double seconds = 20.0) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return centre_.has_value(); });
  }
  // Waits for a picture whose centre is within `tolerance` of the colour.
  bool awaitCentre(int y, int cb, int cr, int tolerance, double seconds = 20.0) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      return centre_ && std::abs((*centre_)[0] - y) <= tolerance && std::abs((*centre_)[1] - cb) <= tolerance &&
             std::abs((*centre_)[2] - cr) <= tolerance;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::array<int, 3>> centre_;
  std::unique_ptr<LocalCameraFeed> feed_;
};

TEST(CameraProgram, TheGraphsReaderSeesThePlaceholderThenThePhonesColourThenThePlaceholderAgain) {
  testing::TempDir dir;
  auto started = testing::PrivatePipeWire::start(dir.path() / "pipewire");
  if (!started) TAVREL_MISSING_PART() << "no private PipeWire: " << started.error();
  testing::PrivatePipeWire pipewire(std::move(*started));
  // A display to watch: a phone on a host without one is stopped as it starts to view.
  auto xvfb = testing::XvfbServer::start({.width = 640, .height = 480});
  if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
  const auto home = dir.path() / "home";
  std::filesystem::create_directories(home / "config" / "tavrel");
  std::ofstream(home / "config" / "tavrel" / "quolm.tavrel.json") << R"({"quolm.tavrel.camera.allowed": true})";
  HostProgram host(home, dir.path(), {.display = xvfb->displayName(), .environment = pipewire.environment()});
  const auto port = host.port();
  ASSERT_TRUE(port) << host.log();
  ASSERT_TRUE(testing::waitUntil([&] { return pipewire.hasNode("quolm.tavrel.camera.device"); },
                                 std::chrono::seconds(10)))
      << host.log();
  const auto identity = dir.path() / "identity";
  testing::pairNearby(host, *port, identity, dir.path() / "pair.out");

  auto graph = PipeWireCameraGraph::connect(pipewire.remote());
  ASSERT_TRUE(graph.has_value()) << describe(graph.error());
  auto reader = std::make_unique<CameraReader>(**graph);
  ASSERT_TRUE(reader->reading());
  EXPECT_TRUE(reader->awaitCentre(CameraPlaceholderRenderer::backgroundLuma, 128, 128, 0)) << host.log();

  ClientProgram phone(dir.path() / "phone.out", {"127.0.0.1", std::to_string(*port), "--identity", identity.string(),
                                                 "--name", "Test Phone", "--camera", "red", "--seconds", "8"});
  EXPECT_TRUE(phone.shows("camera demand wanted=1")) << phone.out() << host.log();
  // Red, through the phone's encoder and the host's decoder.
  EXPECT_TRUE(reader->awaitCentre(81, 90, 240, 8)) << phone.out() << host.log();
  EXPECT_TRUE(host.logShows("TavrelMac:camera enabled for Test Phone")) << host.log();
  EXPECT_TRUE(host.logShows("TavrelMac:camerasink armed — waiting for the first frame")) << host.log();
  // The reader stops: nobody wants frames any more, and the phone is told.
  reader.reset();
  EXPECT_TRUE(phone.shows("camera demand wanted=0")) << phone.out() << host.log();
  ASSERT_EQ(phone.exitCode(), std::optional<int>(0)) << phone.out() << host.log();
  EXPECT_NE(phone.out().find("camera frames sent"), std::string::npos) << phone.out();

  // The phone gone: a reader may still get its last picture held (frames on their way when the
  // reader left count too), but once the last reader has gone the next one starts at the
  // placeholder.
  EXPECT_TRUE(host.logShows("TavrelMac:camera released")) << host.log();
  {
    CameraReader between(**graph);
    ASSERT_TRUE(between.reading());
    EXPECT_TRUE(between.awaitAnyPicture()) << host.log();
  }
  CameraReader next(**graph);
  ASSERT_TRUE(next.reading());
  EXPECT_TRUE(next.awaitCentre(CameraPlaceholderRenderer::backgroundLuma, 128, 128, 0)) << host.log();
}

}  // namespace
}  // namespace tavrel
