#include "platform/display/linux/mutter_virtual_displays.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>

#include "base/manual_scheduler.h"
#include "platform/display/linux/mutter_display_registry.h"
#include "platform/display/sim/sim_display_registry.h"
#include "tests/support/child_process.h"
#include "tests/support/display_printing.h"
#include "tests/support/private_mutter.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"

namespace tavrel {

namespace {

using testing::PrivateMutter;
using testing::SuiteMutter;

constexpr DisplayPixelSize kPhone{1170, 2532};
constexpr DisplayPixelSize kLargerPhone{1284, 2778};
constexpr DisplayPixelSize kTablet{2048, 2732};
constexpr DisplayPixelSize kFullHD{1920, 1080};

VirtualDisplayDescriptor shaped(DisplayPixelSize pixels, std::uint32_t serial = 7,
                                std::optional<DisplayPixelSize> maxPixels = std::nullopt) {
  return {.name = "Tavrel Phone", .serial = serial, .pixels = pixels, .maxPixels = maxPixels.value_or(pixels)};
}

// One 1920x1080 monitor (Meta-0) that every test starts from, with a registry and our backend.
class MutterVirtualDisplaysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_.start(); }
  static void TearDownTestSuite() { suite_.stop(); }
  void SetUp() override {
    TAVREL_REQUIRE_SUITE_MUTTER(suite_);
    registry_ = MutterDisplayRegistry::open(suite_.mutter()->busAddress());
    ASSERT_NE(registry_, nullptr);
    // What an earlier test made is gone (the compositor may still be laying the desktop out).
    ASSERT_TRUE(testing::waitUntil([&] {
      const auto table = registry_->displays();
      return table.size() == 1 && table[0].frame == DisplayRect{0, 0, 1920, 1080};
    })) << ::testing::PrintToString(registry_->displays());
    main_ = registry_->mainDisplayID();
    displays_ =
        MutterVirtualDisplays::open(registry_, suite_.mutter()->busAddress(), suite_.mutter()->pipewireRemote());
    ASSERT_NE(displays_, nullptr);
  }
  void TearDown() override {
    displays_.reset();
    if (HasFailure() && suite_.mutter()) std::cerr << "mutter's log ends:\n" << suite_.mutter()->logTail();
  }

  std::optional<DisplayRecord> shown(DisplayID id) const { return registry_->display(id); }

  static SuiteMutter suite_;
  std::shared_ptr<MutterDisplayRegistry> registry_;
  std::unique_ptr<MutterVirtualDisplays> displays_;
  DisplayID main_ = kNoDisplay;
};

SuiteMutter MutterVirtualDisplaysTest::suite_;

TEST_F(MutterVirtualDisplaysTest, MakesDisplaysOfTheAskedSizeThatTheRegistryLists) {
  EXPECT_TRUE(displays_->isAvailable());
  const auto phone = displays_->create(shaped(kPhone, 7), 1920, 0);
  ASSERT_TRUE(phone.has_value()) << static_cast<int>(phone.error());
  ASSERT_TRUE(shown(*phone).has_value()) << ::testing::PrintToString(registry_->displays());
  EXPECT_EQ(shown(*phone)->modePixels, kPhone);
  EXPECT_EQ(shown(*phone)->frame, (DisplayRect{1920, 0, 1170, 2532}));
  EXPECT_EQ(shown(*phone)->mirrors, kNoDisplay);
  EXPECT_EQ(registry_->mainDisplayID(), main_) << "a new display does not take the main role";

  const auto tablet = displays_->create(shaped(kTablet, 8), 1920 + kPhone.width, 0);
  ASSERT_TRUE(tablet.has_value()) << static_cast<int>(tablet.error());
  EXPECT_NE(*tablet, *phone);
  ASSERT_TRUE(shown(*tablet).has_value()) << ::testing::PrintToString(registry_->displays());
  EXPECT_EQ(shown(*tablet)->frame, (DisplayRect{3090, 0, 2048, 2732}));
  EXPECT_EQ(shown(*phone)->frame, (DisplayRect{1920, 0, 1170, 2532})) << "the first stays where it was";

  const std::vector<DisplayID> both{std::min(*phone, *tablet), std::max(*phone, *tablet)};
  EXPECT_EQ(displays_->ownDisplays(), both);
  EXPECT_EQ(displays_->serial(*phone), 7u);
  EXPECT_EQ(displays_->serial(*tablet), 8u);
  EXPECT_EQ(displays_->serial(main_), std::nullopt);
  EXPECT_EQ(displays_->modes(*phone).front(), kPhone);
  EXPECT_TRUE(displays_->modes(main_).empty());

  displays_->terminate(*phone);
  EXPECT_FALSE(registry_->isOnline(*phone)) << ::testing::PrintToString(registry_->displays());
  ASSERT_TRUE(shown(*tablet).has_value());
  EXPECT_EQ(displays_->ownDisplays(), std::vector<DisplayID>{*tablet});
  EXPECT_EQ(displays_->serial(*phone), std::nullopt);
  displays_->terminate(*phone);  // unknown now: nothing happens
  displays_->terminate(main_);   // not ours: nothing happens
  EXPECT_TRUE(registry_->isOnline(main_));
  EXPECT_EQ(registry_->displays().size(), 2u);
}

TEST_F(MutterVirtualDisplaysTest, PlacesANewDisplayWhereItTouchesTheDesktopAndRefusesTheRest) {
  struct Case {
    const char* what;
    DisplayPixelSize size;
    int x;
    int y;
    std::optional<VirtualDisplayRefusal> refusal;
  };
  const Case cases[] = {
      {"below the main display", kPhone, 0, 1080, std::nullopt},
      {"left of it (the desktop shifts to start at 0)", kPhone, -1170, 0, std::nullopt},
      {"over the main display", kPhone, 0, 0, VirtualDisplayRefusal::refused},
      {"apart from it", kPhone, 5000, 0, VirtualDisplayRefusal::refused},
      {"larger than any desktop", {20000, 100}, 1920, 0, VirtualDisplayRefusal::noRoom},
      {"of no size", {0, 100}, 1920, 0, VirtualDisplayRefusal::noRoom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto made = displays_->create(shaped(c.size), c.x, c.y);
    if (c.refusal) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error(), *c.refusal);
      EXPECT_TRUE(displays_->ownDisplays().empty());
      EXPECT_TRUE(testing::waitUntil([&] { return registry_->displays().size() == 1; }))
          << ::testing::PrintToString(registry_->displays());
      continue;
    }
    ASSERT_TRUE(made.has_value()) << static_cast<int>(made.error());
    const auto d = shown(*made);
    const auto m = shown(main_);
    ASSERT_TRUE(d && m) << ::testing::PrintToString(registry_->displays());
    // Where it stands against the main display is what was asked.
    EXPECT_EQ(d->frame.x - m->frame.x, c.x);
    EXPECT_EQ(d->frame.y - m->frame.y, c.y);
    EXPECT_EQ(d->modePixels, c.size);
    displays_->terminate(*made);
    ASSERT_TRUE(testing::waitUntil([&] { return registry_->displays().size() == 1; }));
  }
}

TEST_F(MutterVirtualDisplaysTest, ResizesWithinItsMaximumUnderTheSameID) {
  const auto phone = displays_->create(shaped(kPhone, 7, kLargerPhone), 1920, 0);
  ASSERT_TRUE(phone.has_value()) << static_cast<int>(phone.error());

  EXPECT_EQ(displays_->configure({{.id = *phone, .size = kLargerPhone}}), 0);
  ASSERT_TRUE(shown(*phone).has_value()) << ::testing::PrintToString(registry_->displays());
  EXPECT_EQ(shown(*phone)->modePixels, kLargerPhone);
  EXPECT_EQ(shown(*phone)->frame, (DisplayRect{1920, 0, 1284, 2778}));
  EXPECT_EQ(displays_->modes(*phone).front(), kLargerPhone);

  // Turned on its side it is wider than it may be.
  EXPECT_EQ(displays_->configure({{.id = *phone, .size = DisplayPixelSize{2532, 1170}}}), kConfigurationIllegal);
  EXPECT_EQ(displays_->configure({{.id = *phone, .size = DisplayPixelSize{1285, 2778}}}), kConfigurationIllegal);
  EXPECT_EQ(displays_->configure({{.id = main_, .size = kPhone}}), kConfigurationIllegal) << "not ours";
  EXPECT_EQ(shown(*phone)->modePixels, kLargerPhone);

  // Smaller again, after it was moved below: it stays there.
  ASSERT_EQ(displays_->configure({{.id = *phone, .origin = std::pair{0, 1080}}}), 0);
  EXPECT_EQ(displays_->configure({{.id = *phone, .size = kPhone}}), 0);
  ASSERT_TRUE(shown(*phone).has_value());
  EXPECT_EQ(shown(*phone)->frame, (DisplayRect{0, 1080, 1170, 2532}));
}

TEST_F(MutterVirtualDisplaysTest, MovesMirrorsAndTakesOutOfMirrorsAsTheCompositorAllows) {
  const auto pad = displays_->create(shaped(kFullHD, 9), 1920, 0);
  ASSERT_TRUE(pad.has_value()) << static_cast<int>(pad.error());
  const auto phone = displays_->create(shaped(kPhone, 10), 3840, 0);
  ASSERT_TRUE(phone.has_value()) << static_cast<int>(phone.error());

  EXPECT_EQ(displays_->configure({{.id = *pad, .origin = std::pair{0, 1080}}, {.id = *phone, .origin = std::pair{1920, 0}}}),
            0);
  EXPECT_EQ(shown(*pad)->frame, (DisplayRect{0, 1080, 1920, 1080}));
  EXPECT_EQ(shown(*phone)->frame, (DisplayRect{1920, 0, 1170, 2532}));

  // A mirror shows the picture of a display of its size.
  EXPECT_EQ(displays_->configure({{.id = *pad, .mirrorOf = main_}}), 0);
  EXPECT_EQ(registry_->mirrorsDisplay(*pad), main_) << ::testing::PrintToString(registry_->displays());
  EXPECT_EQ(shown(*pad)->frame, shown(main_)->frame);
  EXPECT_EQ(displays_->configure({{.id = *pad, .origin = std::pair{0, 1080}, .mirrorOf = kNoDisplay}}), 0);
  EXPECT_EQ(registry_->mirrorsDisplay(*pad), kNoDisplay);
  EXPECT_EQ(shown(*pad)->frame, (DisplayRect{0, 1080, 1920, 1080}));
  EXPECT_EQ(displays_->configure({{.id = *pad, .mirrorOf = main_}}), 0);
  EXPECT_EQ(displays_->configure({{.id = *pad, .mirrorOf = kNoDisplay}}), 0) << "out, right of the rest";
  EXPECT_EQ(shown(*pad)->frame, (DisplayRect{3090, 0, 1920, 1080}));

  // The person's own display moves too, and the one put at the origin becomes the main one.
  EXPECT_EQ(displays_->configure({{.id = main_, .origin = std::pair{1170, 0}}, {.id = *phone, .origin = std::pair{0, 0}}}),
            0);
  EXPECT_EQ(registry_->mainDisplayID(), *phone);
  EXPECT_EQ(shown(main_)->frame, (DisplayRect{1170, 0, 1920, 1080}));

  const struct {
    const char* what;
    std::vector<DisplayConfigurationStep> steps;
  } refused[] = {
      {"a mirror of another size", {{.id = *phone, .mirrorOf = main_}}},
      {"a gap", {{.id = *pad, .origin = std::pair{9000, 0}}}},
      {"an overlap", {{.id = *pad, .origin = std::pair{0, 0}}}},
      {"a display that is not there", {{.id = 999, .origin = std::pair{0, 0}}}},
      {"a mirror of a display that is not there", {{.id = *pad, .mirrorOf = 999}}},
      {"a display not ours made a mirror", {{.id = main_, .mirrorOf = *pad}}},
  };
  const auto before = registry_->displays();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(displays_->configure(c.steps), kConfigurationIllegal);
    EXPECT_EQ(registry_->displays(), before) << "nothing changed";
  }
}

// The PipeWire node ids of that name (pw-dump).
std::vector<int> nodesNamed(const PrivateMutter& mutter, const std::string& name) {
  const auto dump = testing::runCommand({"pw-dump"}, mutter.pipewire().environment(), 5.0);
  const auto objects = nlohmann::json::parse(dump.output, nullptr, false);
  std::vector<int> ids;
  if (!objects.is_array()) return ids;
  for (const auto& object : objects) {
    const auto props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
    if (props.value("node.name", "") == name) ids.push_back(object.value("id", -1));
  }
  return ids;
}

TEST_F(MutterVirtualDisplaysTest, ReportsADisplayWhoseStreamSomeoneElseEnded) {
  // The compositor's end of the stream, and ours.
  for (const char* node : {"mutter", "tavrel-virtual-monitor"}) {
    SCOPED_TRACE(node);
    ManualScheduler main;
    std::vector<DisplayID> ended;
    displays_->onTerminated(main, [&](DisplayID id) { ended.push_back(id); });
    const auto phone = displays_->create(shaped(kPhone), 1920, 0);
    ASSERT_TRUE(phone.has_value()) << static_cast<int>(phone.error());
    const auto ids = nodesNamed(*suite_.mutter(), node);
    ASSERT_EQ(ids.size(), 1u);
    const auto destroyed =
        testing::runCommand({"pw-cli", "destroy", std::to_string(ids[0])}, suite_.mutter()->pipewire().environment(), 5.0);
    ASSERT_TRUE(testing::pumpUntil(main, [&] { return !ended.empty(); })) << destroyed.output;
    EXPECT_EQ(ended, std::vector<DisplayID>{*phone});
    EXPECT_TRUE(displays_->ownDisplays().empty());
    EXPECT_TRUE(testing::waitUntil([&] { return !registry_->isOnline(*phone); }))
        << ::testing::PrintToString(registry_->displays());
  }
}

TEST_F(MutterVirtualDisplaysTest, OurDisplaysEndWithUs) {
  ASSERT_TRUE(displays_->create(shaped(kPhone), 1920, 0).has_value());
  ASSERT_TRUE(displays_->create(shaped(kTablet), 3090, 0).has_value());
  ASSERT_EQ(registry_->displays().size(), 3u);
  displays_.reset();
  EXPECT_TRUE(testing::waitUntil([&] { return registry_->displays().size() == 1; }))
      << ::testing::PrintToString(registry_->displays());
}

TEST(MutterVirtualDisplaysAbsentTest, OpensNothingWhereNoCompositorIs) {
  testing::TempDir folder;
  auto bus = testing::PrivateSessionBus::start(folder.path());
  ASSERT_TRUE(bus.has_value()) << bus.error();
  EXPECT_EQ(MutterVirtualDisplays::open(std::make_shared<SimDisplayRegistry>(), bus->address()), nullptr);
}

// A compositor of its own, which the test ends.
TEST(MutterVirtualDisplaysEndTest, ReportsEveryDisplayOnceWhenTheCompositorGoes) {
  testing::TempDir folder;
  auto mutter = PrivateMutter::start(folder.path());
  if (!mutter) {
    TAVREL_MISSING_PART() << mutter.error();
  }
  std::shared_ptr<MutterDisplayRegistry> registry = MutterDisplayRegistry::open(mutter->busAddress());
  ASSERT_NE(registry, nullptr);
  auto displays = MutterVirtualDisplays::open(registry, mutter->busAddress(), mutter->pipewireRemote());
  ASSERT_NE(displays, nullptr);
  ManualScheduler main;
  std::vector<DisplayID> ended;
  displays->onTerminated(main, [&](DisplayID id) { ended.push_back(id); });
  const auto phone = displays->create(shaped(kPhone), 1920, 0);
  const auto tablet = displays->create(shaped(kTablet), 3090, 0);
  ASSERT_TRUE(phone && tablet);

  std::optional<PrivateMutter> gone(std::move(*mutter));
  gone.reset();
  ASSERT_TRUE(testing::pumpUntil(main, [&] { return ended.size() >= 2; })) << ended.size();
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<DisplayID>{std::min(*phone, *tablet), std::max(*phone, *tablet)}));
  EXPECT_TRUE(displays->ownDisplays().empty());
  EXPECT_FALSE(displays->isAvailable());
  EXPECT_EQ(displays->create(shaped(kPhone), 1920, 0).error(), VirtualDisplayRefusal::unavailable);
}

}  // namespace

}  // namespace tavrel
