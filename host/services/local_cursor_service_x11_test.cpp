// The cursor service over a private X server: a window sets its own cursor, and a client that
// draws the pointer itself is sent that cursor's image and hot spot, and the pointer's place on
// the client's display (a RandR monitor that is not at the desktop's origin).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/manual_scheduler.h"
#include "host/services/local_cursor_service.h"
#include "platform/cursor/linux/x11_cursor_source.h"
#include "platform/display/linux/randr_display_registry.h"
#include "platform/imaging/png_image.h"
#include "tests/support/missing_part.h"
#include "tests/support/x11_cursor_window.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using testing::X11CursorWindow;
using testing::XvfbServer;

// 0xRRGGBBAA of one pixel.
std::uint32_t pixel(const RGBAPicture& picture, int x, int y) {
  const std::uint8_t* p = &picture.rgba[static_cast<std::size_t>((y * picture.width + x) * 4)];
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The X source as the service sees it, except that the change notices its watch thread posts
// also wake the test, which otherwise would have nothing to wait on while the server delivers.
class NoticedCursorSource final : public CursorSource, private Executor {
 public:
  NoticedCursorSource(std::shared_ptr<CursorSource> inner, ManualScheduler& scheduler)
      : Executor("cursor notices"), inner_(std::move(inner)), scheduler_(scheduler) {}
  std::optional<CursorImage> currentImage() override { return inner_->currentImage(); }
  std::optional<CursorPoint> position() override { return inner_->position(); }
  void startWatching(Executor&, std::function<void()> onChange) override {
    inner_->startWatching(*this, std::move(onChange));
  }
  void stopWatching() override { inner_->stopWatching(); }

  std::uint64_t notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  // Whether a notice came after the `seen`th before `deadline`.
  bool awaitNoticeAfter(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return noticed_.wait_until(lock, deadline, [&] { return notices_ > seen; });
  }

 private:
  void post(Closure task) override {
    scheduler_.post(std::move(task));
    {
      std::lock_guard lock(mutex_);
      ++notices_;
    }
    noticed_.notify_all();
  }
  TimerHandle postAfter(double seconds, Closure task) override { return scheduler_.postAfter(seconds, std::move(task)); }
  const Clock& clock() const override { return scheduler_.clock(); }

  std::shared_ptr<CursorSource> inner_;
  ManualScheduler& scheduler_;
  mutable std::mutex mutex_;
  std::condition_variable noticed_;
  std::uint64_t notices_ = 0;
};

class LocalCursorServiceX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start({.width = 2560, .height = 800});
    if (!server_) TAVREL_MISSING_PART() << "Xvfb is not installed";
    for (const auto& [name, geometry] : {std::pair{"left", "1280/340x800/210+0+0"},
                                         std::pair{"right", "1280/340x800/210+1280+0"}}) {
      const auto result = server_->run({"xrandr", "--setmonitor", name, geometry, "none"});
      ASSERT_EQ(result.exitCode, 0) << result.summary();
    }
    registry_ = RandrDisplayRegistry::open(server_->displayName().c_str());
    ASSERT_TRUE(registry_);
    source_ = X11CursorSource::open(server_->displayName().c_str());
    ASSERT_TRUE(source_);
    window_ = X11CursorWindow::make(server_->displayName(), {.x = 1380, .y = 100, .width = 300, .height = 300});
    ASSERT_TRUE(window_);

    noticed_ = std::make_shared<NoticedCursorSource>(source_, scheduler_);
    service_ = LocalCursorService::make({scheduler_, noticed_, {}});
    service_->send = [this](const TavrelMessage& message, HostClientID to) {
      if (to == phone_) sent_.push_back(message);
    };
    service_->displayBounds = [this](HostClientID) -> std::optional<Rect> {
      const auto all = registry_->displays();
      const auto right = std::find_if(all.begin(), all.end(), [](const DisplayRecord& d) { return d.name == "right"; });
      if (right == all.end()) return std::nullopt;
      return Rect{{right->frame.x, right->frame.y}, {right->frame.width, right->frame.height}};
    };
  }

  // Runs `body` on the main actor (the scheduler) and answers what it answers.
  template <class F>
  auto onMain(F&& body) {
    using Result = decltype(body());
    if constexpr (std::is_void_v<Result>) {
      scheduler_.post([&] { body(); });
      scheduler_.runUntilIdle();
    } else {
      std::optional<Result> out;
      scheduler_.post([&] { out.emplace(body()); });
      scheduler_.runUntilIdle();
      return *out;
    }
  }

  template <class M>
  std::vector<M> sentOf() const {
    std::vector<M> out;
    for (const auto& message : sent_) {
      if (const auto* m = message.getIf<M>()) out.push_back(*m);
    }
    return out;
  }

  // Runs the watch on virtual time; between beats it waits for the server's next cursor notice.
  bool watchUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      const std::uint64_t seen = noticed_->notices();
      scheduler_.advance(LocalCursorService::kWatchInterval);
      if (done()) return true;
      if (!noticed_->awaitNoticeAfter(seen, deadline)) return false;
    }
  }

  ManualScheduler scheduler_;
  std::optional<XvfbServer> server_;
  std::unique_ptr<RandrDisplayRegistry> registry_;
  std::shared_ptr<X11CursorSource> source_;
  std::shared_ptr<NoticedCursorSource> noticed_;
  std::unique_ptr<X11CursorWindow> window_;
  std::shared_ptr<LocalCursorService> service_;
  HostClientID phone_{Uuid::random()};
  std::vector<TavrelMessage> sent_;
};

TEST_F(LocalCursorServiceX11Test, AClientIsSentTheWindowsOwnCursorAndThePlaceOnItsDisplay) {
  window_->usePixmapCursor(16, 5, 7, 0xff0000, 0x0000ff);
  window_->movePointer(1430, 160);

  onMain([&] { return service_->setWanted(true, phone_, std::nullopt); });
  ASSERT_TRUE(onMain([&] { return service_->refreshCurrentShape(); }));
  onMain([&] { return service_->setDrawLocally(true, phone_); });

  EXPECT_EQ(sentOf<msg::LocalCursorState>().back(), (msg::LocalCursorState{true, true}));
  ASSERT_EQ(sentOf<msg::CursorShape>().size(), 1U);
  const MacCursorShape shape = sentOf<msg::CursorShape>().back().shape;
  EXPECT_EQ(shape.hotSpot, (Point{5, 7}));
  EXPECT_EQ(shape.size, (Size{16, 16}));
  EXPECT_EQ(shape.pixelScale, 1);
  const auto picture = png_file::decode(shape.png);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 16);
  EXPECT_EQ(pixel(*picture, 2, 8), 0xff0000ffU);
  EXPECT_EQ(pixel(*picture, 13, 8), 0x0000ffffU);
  // The right-hand monitor starts at x 1280.
  ASSERT_FALSE(sentOf<msg::CursorPosition>().empty());
  EXPECT_EQ(sentOf<msg::CursorPosition>().back(), (msg::CursorPosition{150, 160, 0}));

  // The pointer moves inside the window: the place follows, the shape stays.
  window_->movePointer(1500, 300);
  ASSERT_TRUE(watchUntil([&] { return sentOf<msg::CursorPosition>().back() == msg::CursorPosition{220, 300, 0}; }));
  EXPECT_EQ(sentOf<msg::CursorShape>().size(), 1U);

  // The window takes another cursor: the client is sent the new shape, with its image.
  window_->useFontCursor(152);  // XC_xterm
  ASSERT_TRUE(watchUntil([&] { return sentOf<msg::CursorShape>().size() == 2; }));
  const MacCursorShape text = sentOf<msg::CursorShape>().back().shape;
  EXPECT_NE(text.id, shape.id);
  EXPECT_FALSE(text.png.empty());

  // Back to the first cursor: a reference, as the client holds its image.
  window_->usePixmapCursor(16, 5, 7, 0xff0000, 0x0000ff);
  ASSERT_TRUE(watchUntil([&] { return sentOf<msg::CursorShape>().size() == 3; }));
  EXPECT_EQ(sentOf<msg::CursorShape>().back().shape, shape.reference());
}

}  // namespace
}  // namespace tavrel
