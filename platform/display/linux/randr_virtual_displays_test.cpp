// Displays made on a real X server that can grow: Xorg with the dummy driver, one server for
// the suite (each test leaves it as it found it).
#include "platform/display/linux/randr_virtual_displays.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/manual_scheduler.h"
#include "platform/display/linux/randr_display_registry.h"
#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/xorg_dummy_server.h"

namespace tavrel {
namespace {

using testing::XorgDummyServer;

class RandrVirtualDisplaysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = XorgDummyServer::start(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (!server_) TAVREL_MISSING_PART() << "Xorg with the dummy driver is not installed";
    registry_ = RandrDisplayRegistry::open(server_->displayName().c_str());
    displays_ = RandrVirtualDisplays::open(server_->displayName().c_str());
    ASSERT_TRUE(registry_ && displays_);
    own_ = registry_->mainDisplayID();
    ownFrame_ = registry_->bounds(own_).value_or(DisplayRect{});
    rootBefore_ = rootSize();
  }
  void TearDown() override {
    if (!server_) return;
    displays_.reset();
    // Whatever a test made is gone with the backend, and the desktop has its size back.
    EXPECT_EQ(registry_->displays().size(), 1u);
    EXPECT_EQ(rootSize(), rootBefore_);
  }

  std::string rootSize() const {
    const auto result = server_->run({"xrandr"});
    return result.output.substr(0, result.output.find('\n'));
  }
  static VirtualDisplayDescriptor descriptor(std::string name, int width, int height) {
    return {std::move(name), 7, {width, height}, {width * 2, height * 2}};
  }

  static inline std::optional<XorgDummyServer> server_;
  std::unique_ptr<RandrDisplayRegistry> registry_;
  std::unique_ptr<RandrVirtualDisplays> displays_;
  DisplayID own_ = kNoDisplay;
  DisplayRect ownFrame_;
  std::string rootBefore_;
};

TEST_F(RandrVirtualDisplaysTest, ADisplayIsAMonitorOfOursOnAGrownFrameBufferAndGoesBack) {
  const auto id = displays_->create(descriptor("Tavrel Pixel", 1180, 2556), int(ownFrame_.width), 0);
  ASSERT_TRUE(id.has_value());
  const auto record = registry_->display(*id);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->name, "Tavrel Pixel");
  EXPECT_EQ(record->frame, (DisplayRect{ownFrame_.width, 0, 1180, 2556}));
  EXPECT_TRUE(record->active);
  EXPECT_EQ(record->mirrors, kNoDisplay);
  const auto screens = registry_->screens();
  EXPECT_TRUE(std::any_of(screens.begin(), screens.end(), [&](const DisplayScreen& s) { return s.id == *id; }));
  EXPECT_NE(rootSize().find("current " + std::to_string(int(ownFrame_.width) + 1180) + " x 2556"), std::string::npos)
      << rootSize();
  EXPECT_EQ(displays_->serial(*id), 7u);
  EXPECT_EQ(displays_->modes(*id), (std::vector<DisplayPixelSize>{{1180, 2556}}));

  displays_->terminate(*id);
  EXPECT_FALSE(registry_->display(*id).has_value());
  EXPECT_EQ(rootSize(), rootBefore_);
}

TEST_F(RandrVirtualDisplaysTest, ResizedMovedMirroredAndTheOwnMonitorArranged) {
  const auto id = displays_->create(descriptor("Tavrel Display 1", 800, 600), int(ownFrame_.width), 0);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(displays_->configure({{*id, std::pair{int(ownFrame_.width), 100}, std::nullopt, DisplayPixelSize{1000, 700}}}),
            0);
  EXPECT_EQ(registry_->bounds(*id), (DisplayRect{ownFrame_.width, 100, 1000, 700}));
  // Beyond its maximum: refused, nothing changes.
  EXPECT_EQ(displays_->configure({{*id, std::nullopt, std::nullopt, DisplayPixelSize{5000, 700}}}),
            kConfigurationIllegal);
  EXPECT_EQ(registry_->bounds(*id), (DisplayRect{ownFrame_.width, 100, 1000, 700}));

  // A mirror shares its source's rectangle and is no screen of its own.
  EXPECT_EQ(displays_->configure({{*id, std::nullopt, own_, std::nullopt}}), 0);
  EXPECT_EQ(registry_->mirrorsDisplay(*id), own_);
  EXPECT_EQ(registry_->screens().size(), 1u);
  EXPECT_EQ(displays_->configure({{*id, std::pair{0, 0}, kNoDisplay, std::nullopt},
                                  {own_, std::pair{1000, 0}, std::nullopt, std::nullopt}}),
            0);
  EXPECT_EQ(registry_->mirrorsDisplay(*id), kNoDisplay);
  EXPECT_EQ(registry_->bounds(*id), (DisplayRect{0, 0, 1000, 700}));
  EXPECT_EQ(registry_->bounds(own_)->x, 1000);
  // Left of the origin: the whole arrangement moves so that it starts at (0,0).
  EXPECT_EQ(displays_->configure({{*id, std::pair{-1000, 0}, std::nullopt, std::nullopt},
                                  {own_, std::pair{0, 0}, std::nullopt, std::nullopt}}),
            0);
  EXPECT_EQ(registry_->bounds(*id)->x, 0);
  EXPECT_EQ(registry_->bounds(own_)->x, 1000);
  // The own display cannot show another's picture.
  EXPECT_EQ(displays_->configure({{own_, std::nullopt, *id, std::nullopt}}), kConfigurationIllegal);
  EXPECT_EQ(displays_->configure({{own_, std::pair{0, 0}, std::nullopt, std::nullopt}}), 0);
  displays_->terminate(*id);
}

TEST_F(RandrVirtualDisplaysTest, AMonitorDeletedByAnotherProgramIsReportedOnce) {
  ManualScheduler main;
  std::vector<DisplayID> ended;
  displays_->onTerminated(main, [&](DisplayID id) { ended.push_back(id); });
  const auto id = displays_->create(descriptor("Tavrel Display 2", 640, 480), int(ownFrame_.width), 0);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(server_->run({"xrandr", "--delmonitor", "Tavrel Display 2"}).exitCode, 0);
  ASSERT_TRUE(testing::pumpUntil(main, [&] { return !ended.empty(); }));
  EXPECT_EQ(ended, std::vector<DisplayID>{*id});
  EXPECT_TRUE(displays_->ownDisplays().empty());
  ASSERT_TRUE(testing::pumpUntil(main, [&] { return rootSize() == rootBefore_; }));
}

TEST_F(RandrVirtualDisplaysTest, SizesBeyondTheServerAreRefusedAndLeaveNothing) {
  for (const auto& [width, height, x] : {std::tuple{0, 600, 0}, std::tuple{-5, 600, 0}, std::tuple{40000, 600, 0},
                                         std::tuple{800, 600, 32700}}) {
    const auto id = displays_->create(descriptor("Tavrel Display 9", width, height), x, 0);
    EXPECT_FALSE(id.has_value()) << width << "x" << height << " at " << x;
  }
  EXPECT_TRUE(displays_->ownDisplays().empty());
  EXPECT_EQ(registry_->displays().size(), 1u);
}

TEST_F(RandrVirtualDisplaysTest, TwoDisplaysOfOneNameAreKeptApart) {
  const auto a = displays_->create(descriptor("Tavrel", 400, 300), int(ownFrame_.width), 0);
  const auto b = displays_->create(descriptor("Tavrel", 400, 300), int(ownFrame_.width) + 400, 0);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(registry_->display(*b)->name, "Tavrel (2)");
  EXPECT_EQ(registry_->screens().size(), 3u);
}

}  // namespace
}  // namespace tavrel
