#include "platform/display/linux/mutter_display_state.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <string>

#include "platform/dbus/bus_connection.h"
#include "tests/support/display_printing.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

// What a compositor may add around the parts the table needs.
struct Noise {
  bool builtInAsText = false;  // "is-builtin" with a string in it
  bool otherProperties = false;
  int extraModes = 0;  // modes that are not current, listed before the current one
};

// GetCurrentState replies built by hand (as a signal's body, sealed and rewound for reading):
// mutter itself only ever sends well-formed ones.
class MutterDisplayStateReadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempDir;
    auto bus = testing::PrivateSessionBus::start(folder_->path());
    if (bus) {
      sessionBus_ = new testing::PrivateSessionBus(std::move(*bus));
      bus_ = openBus(BusKind::session, sessionBus_->address());
    }
  }
  static void TearDownTestSuite() {
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    delete sessionBus_;
    sessionBus_ = nullptr;
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(bus_, nullptr) << "no private session bus to build messages on"; }
  void TearDown() override { sd_bus_message_unref(message_); }

  static void appendProperty(sd_bus_message* m, const char* name, const char* type, const void* value) {
    sd_bus_message_open_container(m, 'e', "sv");
    sd_bus_message_append(m, "s", name);
    sd_bus_message_open_container(m, 'v', type);
    sd_bus_message_append_basic(m, type[0], value);
    sd_bus_message_close_container(m);
    sd_bus_message_close_container(m);
  }

  static void appendNoiseProperties(sd_bus_message* m, const Noise& noise) {
    if (!noise.otherProperties) return;
    const int yes = 1;
    const double rate = 48.5;
    appendProperty(m, "is-underscanning", "b", &yes);
    appendProperty(m, "min-refresh-rate", "d", &rate);
  }

  sd_bus_message* build(const MutterDisplayState& state, const Noise& noise = {}) {
    sd_bus_message* m = nullptr;
    EXPECT_GE(sd_bus_message_new_signal(bus_, &m, "/test", "test.State", "Reply"), 0);
    sd_bus_message_append(m, "u", 7u);
    sd_bus_message_open_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})");
    for (const auto& monitor : state.monitors) {
      sd_bus_message_open_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}");
      sd_bus_message_append(m, "(ssss)", monitor.connector.c_str(), monitor.vendor.c_str(), monitor.product.c_str(),
                            monitor.serial.c_str());
      sd_bus_message_open_container(m, 'a', "(siiddada{sv})");
      for (int i = 0; i <= noise.extraModes; ++i) {
        const bool current = i == noise.extraModes && monitor.currentMode.width > 0;
        const int width = current ? monitor.currentMode.width : 640 + i;
        const int height = current ? monitor.currentMode.height : 480;
        sd_bus_message_open_container(m, 'r', "siiddada{sv}");
        sd_bus_message_append(m, "siiddad", "mode", width, height, 60.0, 1.0, 2, 1.0, 2.0);
        sd_bus_message_open_container(m, 'a', "{sv}");
        const int yes = 1;
        appendNoiseProperties(m, noise);
        if (current) appendProperty(m, "is-current", "b", &yes);
        sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
      }
      sd_bus_message_close_container(m);
      sd_bus_message_open_container(m, 'a', "{sv}");
      appendNoiseProperties(m, noise);
      const int builtIn = monitor.builtIn ? 1 : 0;
      if (noise.builtInAsText) {
        appendProperty(m, "is-builtin", "s", "yes");
      } else {
        appendProperty(m, "is-builtin", "b", &builtIn);
      }
      sd_bus_message_close_container(m);
      sd_bus_message_close_container(m);
    }
    sd_bus_message_close_container(m);
    sd_bus_message_open_container(m, 'a', "(iiduba(ssss)a{sv})");
    for (const auto& logical : state.logicalMonitors) {
      sd_bus_message_open_container(m, 'r', "iiduba(ssss)a{sv}");
      sd_bus_message_append(m, "iidub", logical.x, logical.y, logical.scale, logical.transform, logical.primary);
      sd_bus_message_open_container(m, 'a', "(ssss)");
      for (const auto& connector : logical.connectors) {
        sd_bus_message_append(m, "(ssss)", connector.c_str(), "", "", "");
      }
      sd_bus_message_close_container(m);
      sd_bus_message_append(m, "a{sv}", 0);
      sd_bus_message_close_container(m);
    }
    sd_bus_message_close_container(m);
    sd_bus_message_open_container(m, 'a', "{sv}");
    appendNoiseProperties(m, noise);
    const std::uint32_t mode = state.logicalLayout ? 1 : 2;
    appendProperty(m, "layout-mode", "u", &mode);
    sd_bus_message_close_container(m);
    return sealed(m);
  }

  sd_bus_message* sealed(sd_bus_message* m) {
    EXPECT_GE(sd_bus_message_seal(m, 1, 0), 0);
    EXPECT_GE(sd_bus_message_rewind(m, 1), 0);
    message_ = m;
    return m;
  }

  static MutterDisplayState twoMonitors() {
    MutterDisplayState state;
    state.monitors = {{.connector = "eDP-1", .vendor = "BOE", .product = "0x0bca", .serial = "0x00000000",
                       .currentMode = {2880, 1800}, .builtIn = true},
                      {.connector = "HDMI-1", .vendor = "GSM", .product = "LG", .serial = "123",
                       .currentMode = {1920, 1080}}};
    state.logicalMonitors = {{.x = 0, .y = 0, .scale = 2, .primary = true, .connectors = {"eDP-1"}},
                             {.x = 1440, .y = 0, .scale = 1, .connectors = {"HDMI-1"}}};
    state.logicalLayout = true;
    return state;
  }

  static testing::TempDir* folder_;
  static testing::PrivateSessionBus* sessionBus_;
  static sd_bus* bus_;
  sd_bus_message* message_ = nullptr;
};

testing::TempDir* MutterDisplayStateReadTest::folder_ = nullptr;
testing::PrivateSessionBus* MutterDisplayStateReadTest::sessionBus_ = nullptr;
sd_bus* MutterDisplayStateReadTest::bus_ = nullptr;

TEST_F(MutterDisplayStateReadTest, ReadsWhatTheTableNeedsAndPassesOverTheRest) {
  const auto state = twoMonitors();
  for (const auto& noise : {Noise{}, Noise{.otherProperties = true, .extraModes = 3}}) {
    const auto read = MutterDisplayState::read(build(state, noise));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, state);
    sd_bus_message_unref(message_);
    message_ = nullptr;
  }
  // A property of an unexpected type is no answer: the monitor is not taken for built in.
  const auto read = MutterDisplayState::read(build(state, {.builtInAsText = true}));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_FALSE(read->monitors[0].builtIn);
}

TEST_F(MutterDisplayStateReadTest, RefusesRepliesOfAnotherShape) {
  sd_bus_message* truncated = nullptr;
  ASSERT_GE(sd_bus_message_new_signal(bus_, &truncated, "/test", "test.State", "Reply"), 0);
  sd_bus_message_append(truncated, "u", 7u);
  EXPECT_FALSE(MutterDisplayState::read(sealed(truncated)).has_value());
  sd_bus_message_unref(message_);

  sd_bus_message* other = nullptr;
  ASSERT_GE(sd_bus_message_new_signal(bus_, &other, "/test", "test.State", "Reply"), 0);
  sd_bus_message_append(other, "ua(ss)", 7u, 1, "eDP-1", "BOE");
  EXPECT_FALSE(MutterDisplayState::read(sealed(other)).has_value());
}

TEST_F(MutterDisplayStateReadTest, ReadsAtMostSixtyFourMonitorsAndGoesOnPastTheRest) {
  MutterDisplayState state;
  for (int i = 0; i < 70; ++i) {
    state.monitors.push_back({.connector = "DP-" + std::to_string(i), .currentMode = {800, 600}});
  }
  state.logicalMonitors = {{.primary = true, .connectors = {"DP-0"}}};
  const auto read = MutterDisplayState::read(build(state));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->monitors.size(), static_cast<std::size_t>(MutterDisplayState::kMaxEntries));
  EXPECT_EQ(read->logicalMonitors, state.logicalMonitors);
}

TEST_F(MutterDisplayStateReadTest, TakesPhysicalSizesFromTheOutputsByConnector) {
  sd_bus_message* m = nullptr;
  ASSERT_GE(sd_bus_message_new_signal(bus_, &m, "/test", "test.Resources", "Reply"), 0);
  sd_bus_message_append(m, "u", 7u);
  sd_bus_message_append(m, "a(uxiiiiiuaua{sv})", 1, 0u, std::int64_t{60}, 0, 0, 2880, 1800, 0, 0u, 1, 0u, 0);
  sd_bus_message_open_container(m, 'a', "(uxiausauaua{sv})");
  const auto output = [&](const char* name, int widthMm, int heightMm) {
    sd_bus_message_open_container(m, 'r', "uxiausauaua{sv}");
    sd_bus_message_append(m, "uxiaus", 0u, std::int64_t{61}, 0, 1, 0u, name);
    sd_bus_message_append(m, "auau", 1, 0u, 0);
    sd_bus_message_open_container(m, 'a', "{sv}");
    appendProperty(m, "vendor", "s", "BOE");
    appendProperty(m, "width-mm", "i", &widthMm);
    appendProperty(m, "height-mm", "i", &heightMm);
    sd_bus_message_close_container(m);
    sd_bus_message_close_container(m);
  };
  output("HDMI-1", 600, 340);
  output("eDP-1", 300, 190);
  output("DP-9", 1, 1);  // connected to nothing the state lists
  sd_bus_message_close_container(m);
  sd_bus_message_append(m, "a(uxuudu)ii", 0, 65535, 65535);

  auto state = twoMonitors();
  ASSERT_TRUE(state.readPhysicalSizes(sealed(m)));
  EXPECT_EQ(state.monitors[0].widthMm, 300);
  EXPECT_EQ(state.monitors[0].heightMm, 190);
  EXPECT_EQ(state.monitors[1].heightMm, 340);
  const auto table = state.table([](const MutterMonitor& monitor) { return monitor.builtIn ? 1u : 2u; });
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].physicalHeightMm, 190);

  // Turned sideways, the panel's width is its height.
  state.logicalMonitors[0].transform = 3;
  EXPECT_EQ(state.table([](const MutterMonitor&) { return 1u; })[0].physicalHeightMm, 300);
}

// The table's rules, on states as mutter could report them.
struct TableCase {
  const char* what;
  MutterDisplayState state;
  bool poweredOn = true;
  std::vector<DisplayRecord> expected;
};

MutterMonitor monitor(const char* connector, int width, int height, bool builtIn = false) {
  return {.connector = connector, .currentMode = {width, height}, .builtIn = builtIn};
}

// Identifiers by connector, in the order given here.
DisplayID idFor(const MutterMonitor& m) {
  const std::vector<std::string> order{"eDP-1", "HDMI-1", "DP-1", "DP-2"};
  return static_cast<DisplayID>(std::find(order.begin(), order.end(), m.connector) - order.begin() + 1);
}

DisplayRecord record(DisplayID id, const char* name, DisplayRect frame, double scale, DisplayPixelSize pixels,
                     bool main = false, DisplayID mirrors = kNoDisplay, bool builtIn = false, bool active = true) {
  return {.id = id, .name = name, .frame = frame, .visibleFrame = frame, .scale = scale, .modePixels = pixels,
          .active = active, .builtIn = builtIn, .isMain = main, .mirrors = mirrors};
}

TEST(MutterDisplayStateTableTest, MakesDisplaysOfTheLogicalMonitors) {
  const std::vector<TableCase> cases{
      {"logical layout: sizes shrink by the scale, positions are points already",
       {.monitors = {monitor("eDP-1", 2880, 1800, true), monitor("HDMI-1", 1920, 1080)},
        .logicalMonitors = {{.x = 0, .y = 0, .scale = 2, .primary = true, .connectors = {"eDP-1"}},
                            {.x = 1440, .y = 0, .scale = 1, .connectors = {"HDMI-1"}}},
        .logicalLayout = true},
       true,
       {record(1, "eDP-1", {0, 0, 1440, 900}, 2, {2880, 1800}, true, kNoDisplay, true),
        record(2, "HDMI-1", {1440, 0, 1920, 1080}, 1, {1920, 1080})}},
      {"physical layout: a point is a pixel whatever the scale",
       {.monitors = {monitor("eDP-1", 2880, 1800), monitor("HDMI-1", 1920, 1080)},
        .logicalMonitors = {{.x = 0, .y = 0, .scale = 2, .primary = true, .connectors = {"eDP-1"}},
                            {.x = 2880, .y = 0, .scale = 1, .connectors = {"HDMI-1"}}}},
       true,
       {record(1, "eDP-1", {0, 0, 2880, 1800}, 1, {2880, 1800}, true),
        record(2, "HDMI-1", {2880, 0, 1920, 1080}, 1, {1920, 1080})}},
      {"a monitor turned by 90 degrees is taller than wide; its mode is not",
       {.monitors = {monitor("HDMI-1", 1920, 1080)},
        .logicalMonitors = {{.transform = 1, .primary = true, .connectors = {"HDMI-1"}}}},
       true,
       {record(2, "HDMI-1", {0, 0, 1080, 1920}, 1, {1920, 1080}, true)}},
      {"no primary: the display at the origin is main and comes first",
       {.monitors = {monitor("HDMI-1", 1920, 1080), monitor("DP-1", 1280, 720)},
        .logicalMonitors = {{.x = 1280, .y = 0, .connectors = {"HDMI-1"}}, {.x = 0, .y = 0, .connectors = {"DP-1"}}}},
       true,
       {record(3, "DP-1", {0, 0, 1280, 720}, 1, {1280, 720}, true),
        record(2, "HDMI-1", {1280, 0, 1920, 1080}, 1, {1920, 1080})}},
      {"neither primary nor at the origin: the first is main",
       {.monitors = {monitor("HDMI-1", 1920, 1080)},
        .logicalMonitors = {{.x = 100, .y = 50, .connectors = {"HDMI-1"}}}},
       true,
       {record(2, "HDMI-1", {100, 50, 1920, 1080}, 1, {1920, 1080}, true)}},
      {"monitors sharing a logical monitor mirror its first; unused and unknown ones are left out",
       {.monitors = {monitor("HDMI-1", 1920, 1080), monitor("DP-1", 1920, 1080), monitor("DP-2", 0, 0)},
        .logicalMonitors = {{.primary = true, .connectors = {"HDMI-1", "DP-1", "DP-2", "VGA-9"}}}},
       true,
       {record(2, "HDMI-1", {0, 0, 1920, 1080}, 1, {1920, 1080}, true),
        record(3, "DP-1", {0, 0, 1920, 1080}, 1, {1920, 1080}, false, 2)}},
      {"powered down: every display is there but inactive",
       {.monitors = {monitor("HDMI-1", 1920, 1080)}, .logicalMonitors = {{.primary = true, .connectors = {"HDMI-1"}}}},
       false,
       {record(2, "HDMI-1", {0, 0, 1920, 1080}, 1, {1920, 1080}, true, kNoDisplay, false, false)}},
      {"no logical monitors: no displays", {.monitors = {monitor("HDMI-1", 1920, 1080)}}, true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.state.table(idFor, c.poweredOn), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace tavrel
