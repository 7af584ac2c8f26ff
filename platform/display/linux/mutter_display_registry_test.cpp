#include "platform/display/linux/mutter_display_registry.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>

#include "base/manual_scheduler.h"
#include "platform/dbus/bus_connection.h"
#include "tests/support/display_printing.h"
#include "tests/support/private_mutter.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"

namespace tavrel {

namespace {

using testing::PrivateMutter;
using testing::SuiteMutter;

constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

// One logical monitor of a layout asked of the compositor: its monitors by connector and mode.
struct AskedRegion {
  int x = 0;
  int y = 0;
  double scale = 1;
  bool primary = false;
  std::vector<std::pair<std::string, std::string>> monitors;
};

// The record with that name; a failed expectation (and an empty record) when there is none.
DisplayRecord named(const std::vector<DisplayRecord>& table, const std::string& name) {
  const auto found = std::find_if(table.begin(), table.end(), [&](const DisplayRecord& d) { return d.name == name; });
  if (found != table.end()) return *found;
  ADD_FAILURE() << "no display " << name;
  return {};
}

// A test's own connection to mutter's bus, to change the monitors as a settings panel would.
class DisplaySettings {
 public:
  explicit DisplaySettings(const std::string& address) : bus_(openBus(BusKind::session, address, 10.0)) {}
  ~DisplaySettings() {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }

  // ApplyMonitorsConfig, "temporary" (not stored); the error text when mutter refuses it.
  std::string apply(const std::vector<AskedRegion>& regions) {
    sd_bus_message* reply = nullptr;
    std::uint32_t serial = 0;
    if (sd_bus_call_method(bus_, kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "GetCurrentState", nullptr,
                           &reply, "") < 0 ||
        sd_bus_message_read(reply, "u", &serial) < 0) {
      sd_bus_message_unref(reply);
      return "no current state";
    }
    sd_bus_message_unref(reply);
    sd_bus_message* call = nullptr;
    bool built = sd_bus_message_new_method_call(bus_, &call, kDisplayConfig, kDisplayConfigPath, kDisplayConfig,
                                                "ApplyMonitorsConfig") >= 0 &&
                 sd_bus_message_append(call, "uu", serial, 1u) >= 0 &&
                 sd_bus_message_open_container(call, 'a', "(iiduba(ssa{sv}))") >= 0;
    for (const auto& region : regions) {
      built = built && sd_bus_message_open_container(call, 'r', "iiduba(ssa{sv})") >= 0 &&
              sd_bus_message_append(call, "iidub", region.x, region.y, region.scale, 0u, region.primary) >= 0 &&
              sd_bus_message_open_container(call, 'a', "(ssa{sv})") >= 0;
      for (const auto& [connector, mode] : region.monitors) {
        built = built && sd_bus_message_append(call, "(ssa{sv})", connector.c_str(), mode.c_str(), 0) >= 0;
      }
      built = built && sd_bus_message_close_container(call) >= 0 && sd_bus_message_close_container(call) >= 0;
    }
    built = built && sd_bus_message_close_container(call) >= 0 && sd_bus_message_append(call, "a{sv}", 0) >= 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::string outcome;
    if (!built) {
      outcome = "could not build the call";
    } else if (sd_bus_call(bus_, call, 0, &error, nullptr) < 0) {
      outcome = error.message ? error.message : "refused";
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(call);
    return outcome;
  }

  bool setPowerSaveMode(int mode) {
    return sd_bus_set_property(bus_, kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "PowerSaveMode", nullptr, "i",
                               mode) >= 0;
  }

 private:
  sd_bus* bus_;
};

// A registry on the suite's mutter, with the change notices counted on a ManualScheduler.
class RegistryProbe {
 public:
  explicit RegistryProbe(const std::string& address) : registry_(MutterDisplayRegistry::open(address)) {
    if (registry_) subscription_ = registry_->onChange(main_, [this] { ++notices_; });
  }
  MutterDisplayRegistry* operator->() const { return registry_.get(); }
  explicit operator bool() const { return registry_ != nullptr; }
  int notices() const { return notices_; }
  // Waits for the next notice and answers the table read after it.
  std::vector<DisplayRecord> awaitChange() {
    const int before = notices_;
    EXPECT_TRUE(testing::pumpUntil(main_, [&] { return notices_ > before; })) << "no change notice";
    return registry_->displays();
  }
  // Waits until the table satisfies `holds` (notices may come in several steps).
  template <class Holds>
  std::vector<DisplayRecord> awaitTable(Holds holds) {
    EXPECT_TRUE(testing::pumpUntil(main_, [&] { return holds(registry_->displays()); }))
        << "the table never got there; it is " << ::testing::PrintToString(registry_->displays());
    return registry_->displays();
  }

 private:
  ManualScheduler main_;
  std::unique_ptr<MutterDisplayRegistry> registry_;
  DisplayChangeSubscription subscription_;
  int notices_ = 0;
};

class MutterDisplayRegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_.start(); }
  static void TearDownTestSuite() { suite_.stop(); }
  void SetUp() override { TAVREL_REQUIRE_SUITE_MUTTER(suite_); }
  void TearDown() override {
    if (HasFailure() && suite_.mutter()) std::cerr << "mutter's log ends:\n" << suite_.mutter()->logTail();
  }
  static SuiteMutter suite_;
};

SuiteMutter MutterDisplayRegistryTest::suite_;

TEST_F(MutterDisplayRegistryTest, ListsTheVirtualMonitorByItsConnector) {
  RegistryProbe registry(suite_.mutter()->busAddress());
  ASSERT_TRUE(registry);
  const auto table = registry->displays();
  ASSERT_EQ(table.size(), 1u) << ::testing::PrintToString(table);
  const auto& d = table[0];
  EXPECT_NE(d.id, kNoDisplay);
  EXPECT_EQ(d.name, "Meta-0");
  EXPECT_EQ(d.frame, (DisplayRect{0, 0, 1920, 1080}));
  EXPECT_EQ(d.visibleFrame, d.frame);
  EXPECT_EQ(d.modePixels, (DisplayPixelSize{1920, 1080}));
  EXPECT_EQ(d.scale, 1);
  EXPECT_TRUE(d.isMain);
  EXPECT_TRUE(d.active);
  EXPECT_FALSE(d.builtIn);
  EXPECT_EQ(d.physicalHeightMm, 0) << "a virtual monitor has no physical size";
  EXPECT_EQ(d.mirrors, kNoDisplay);
  EXPECT_EQ(registry->mainDisplayID(), d.id);
  EXPECT_EQ(registry->screens().size(), 1u);
}

TEST_F(MutterDisplayRegistryTest, AnswersNothingWhereNoCompositorIs) {
  testing::TempDir folder;
  auto bus = testing::PrivateSessionBus::start(folder.path());
  ASSERT_TRUE(bus.has_value()) << bus.error();
  EXPECT_EQ(MutterDisplayRegistry::open(bus->address()), nullptr);
}

// Three monitors that the tests rearrange; each test starts from the layout mutter chose.
class MutterDisplayLayoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_.start({{1920, 1080}, {1280, 720}, {1280, 720}}); }
  static void TearDownTestSuite() { suite_.stop(); }
  void SetUp() override {
    TAVREL_REQUIRE_SUITE_MUTTER(suite_);
    settings_.emplace(suite_.mutter()->busAddress());
    ASSERT_TRUE(settings_->setPowerSaveMode(0));
    ASSERT_EQ(settings_->apply(kStartLayout), "");
  }
  void TearDown() override {
    if (HasFailure() && suite_.mutter()) std::cerr << "mutter's log ends:\n" << suite_.mutter()->logTail();
  }

  inline static const std::vector<AskedRegion> kStartLayout{{0, 0, 1, true, {{"Meta-0", "1920x1080@60.000"}}},
                                                            {1920, 0, 1, false, {{"Meta-1", "1280x720@60.000"}}},
                                                            {3200, 0, 1, false, {{"Meta-2", "1280x720@60.000"}}}};
  static SuiteMutter suite_;
  std::optional<DisplaySettings> settings_;
};

SuiteMutter MutterDisplayLayoutTest::suite_;

TEST_F(MutterDisplayLayoutTest, FollowsMonitorsRearrangedRescaledAndMadePrimary) {
  RegistryProbe registry(suite_.mutter()->busAddress());
  ASSERT_TRUE(registry);
  const auto before = registry->displays();
  ASSERT_EQ(before.size(), 3u) << ::testing::PrintToString(before);
  EXPECT_EQ(before[0].name, "Meta-0");
  EXPECT_TRUE(before[0].isMain);
  EXPECT_EQ(named(before, "Meta-1").frame, (DisplayRect{1920, 0, 1280, 720}));
  EXPECT_EQ(named(before, "Meta-2").frame, (DisplayRect{3200, 0, 1280, 720}));

  // Meta-1 primary and leftmost, Meta-0 at scale 2.
  ASSERT_EQ(settings_->apply({{0, 0, 1, true, {{"Meta-1", "1280x720@60.000"}}},
                              {1280, 0, 2, false, {{"Meta-0", "1920x1080@60.000"}}},
                              {3200, 0, 1, false, {{"Meta-2", "1280x720@60.000"}}}}),
            "");
  const auto after = registry.awaitChange();
  ASSERT_EQ(after.size(), 3u) << ::testing::PrintToString(after);
  EXPECT_EQ(after[0].name, "Meta-1") << "the main display comes first";
  EXPECT_TRUE(after[0].isMain);
  EXPECT_EQ(after[0].frame, (DisplayRect{0, 0, 1280, 720}));
  const auto meta0 = named(after, "Meta-0");
  EXPECT_FALSE(meta0.isMain);
  // mutter lays monitors out in pixels here (its "physical" layout): the scale only tells
  // applications how large to draw, so a point stays a pixel.
  EXPECT_EQ(meta0.scale, 1);
  EXPECT_EQ(meta0.modePixels, (DisplayPixelSize{1920, 1080}));
  EXPECT_EQ(meta0.frame, (DisplayRect{1280, 0, 1920, 1080}));
  for (const auto& name : {"Meta-0", "Meta-1", "Meta-2"}) {
    EXPECT_EQ(named(after, name).id, named(before, name).id) << name << " keeps its identifier";
  }
}

TEST_F(MutterDisplayLayoutTest, MirroredMonitorsAndUnusedOnesKeepTheirIdentifiers) {
  RegistryProbe registry(suite_.mutter()->busAddress());
  ASSERT_TRUE(registry);
  const auto before = registry->displays();
  ASSERT_EQ(before.size(), 3u);

  ASSERT_EQ(settings_->apply({{0, 0, 1, true, {{"Meta-0", "1920x1080@60.000"}}},
                              {1920, 0, 1, false, {{"Meta-1", "1280x720@60.000"}, {"Meta-2", "1280x720@60.000"}}}}),
            "");
  const auto mirrored = registry.awaitChange();
  ASSERT_EQ(mirrored.size(), 3u) << ::testing::PrintToString(mirrored);
  EXPECT_EQ(named(mirrored, "Meta-2").mirrors, named(before, "Meta-1").id);
  EXPECT_EQ(named(mirrored, "Meta-2").frame, named(mirrored, "Meta-1").frame);
  EXPECT_EQ(registry->screens().size(), 2u) << "a mirror is no screen of its own";

  // Meta-2 switched off: still connected, so no display but the same identifier when it is back.
  ASSERT_EQ(settings_->apply({{0, 0, 1, true, {{"Meta-0", "1920x1080@60.000"}}},
                              {1920, 0, 1, false, {{"Meta-1", "1280x720@60.000"}}}}),
            "");
  const auto two = registry.awaitChange();
  ASSERT_EQ(two.size(), 2u) << ::testing::PrintToString(two);
  EXPECT_FALSE(registry->isOnline(named(before, "Meta-2").id));
  ASSERT_EQ(settings_->apply(kStartLayout), "");
  const auto back = registry.awaitChange();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(named(back, "Meta-2").id, named(before, "Meta-2").id);
  EXPECT_EQ(named(back, "Meta-2").mirrors, kNoDisplay);
}

TEST_F(MutterDisplayLayoutTest, DisplaysAreInactiveWhileTheCompositorPowersThemDown) {
  RegistryProbe registry(suite_.mutter()->busAddress());
  ASSERT_TRUE(registry);
  ASSERT_EQ(registry->activeDisplayIDs().size(), 3u);
  ASSERT_TRUE(settings_->setPowerSaveMode(3));
  auto table = registry.awaitChange();
  EXPECT_TRUE(std::none_of(table.begin(), table.end(), [](const DisplayRecord& d) { return d.active; }));
  EXPECT_EQ(registry->onlineDisplayIDs().size(), 3u);
  ASSERT_TRUE(settings_->setPowerSaveMode(0));
  table = registry.awaitChange();
  EXPECT_EQ(registry->activeDisplayIDs().size(), 3u);
}

}  // namespace
}  // namespace tavrel
