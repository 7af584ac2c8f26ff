#include "host/ui/settings/host_privacy_settings.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using P = HostPrivacySettings;
using Checks = AddDeviceWindowModel::DesktopChecks;

// The Privacy tab names this desktop's parts exactly as Add a Device does: the same rows, in the
// same order, from the same checks, with the same step to take for each missing one.
TEST(HostPrivacySettings, TheDesktopsRowsAreAddADevicesRows) {
  struct Case {
    const char* name;
    Checks checks;
    bool screen;
    bool input;
    bool refused;
  };
  const Case cases[] = {
      {"everything there", {true, true, true}, true, true, false},
      {"no X display", {false, false, false}, false, false, false},
      {"X without XTEST, no PipeWire", {true, false, true}, true, false, false},
      {"capture refused", {true, true, false}, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    P::Inputs privacy{.checks = c.checks, .hasScreenRecording = c.screen, .hasAccessibility = c.input,
                      .refusedByCapture = c.refused};
    AddDeviceWindowModel::Inputs setup;
    setup.checks = c.checks;
    setup.hasScreenRecording = c.screen;
    setup.hasAccessibility = c.input;
    setup.refusedByCapture = c.refused;
    const auto expected = AddDeviceWindowModel::permissionRows(setup);
    const auto rows = P::rows(privacy);
    ASSERT_EQ(rows.size(), expected.size() + 3);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(rows[i].key, expected[i].key);
      EXPECT_EQ(rows[i].title, expected[i].title);
      EXPECT_EQ(rows[i].info, expected[i].detail);
      const bool granted = expected[i].state == AddDeviceWindowModel::PermissionState::granted;
      EXPECT_EQ(rows[i].state == P::State::granted, granted) << rows[i].key;
      EXPECT_EQ(rows[i].caption.has_value(), !granted) << rows[i].key;
      EXPECT_EQ(rows[i].settings, P::Action::none) << rows[i].key << ": the step is in the text";
    }
    EXPECT_EQ(rows[0].state == P::State::refused, c.refused);
  }
}

// Until the first look at the desktop answers, what it decides is not called missing.
TEST(HostPrivacySettings, RowsBeingCheckedAreNotKnownYet) {
  const auto rows = P::desktopRows({.checksPending = true, .hasScreenRecording = true});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].state, P::State::granted);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].state, P::State::unknown) << rows[i].key;
    EXPECT_EQ(rows[i].caption, std::optional<std::string>("Checking this computer…")) << rows[i].key;
  }
}

TEST(HostPrivacySettings, LocalNetworkIsInferredRefusalFirst) {
  using S = P::State;
  struct Case { bool off, running, seen; S state; const char* caption; };
  for (const Case c : {Case{true, true, true, S::refused, "Blocked — devices on this Wi‑Fi can’t connect."},
                       Case{false, false, true, S::missing, "Required for Wi‑Fi."},
                       Case{false, true, true, S::granted, ""},
                       Case{false, true, false, S::unknown, "Known once a device on this Wi‑Fi connects."}}) {
    const auto row = P::localNetworkRow({.localNetworkOff = c.off, .isRunning = c.running,
                                         .localNetworkSeenWorking = c.seen});
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.caption.value_or(""), c.caption);
  }
  EXPECT_NE(P::localNetworkRow({.localNetworkOff = true}).info.find("firewall"), std::string::npos);
}

TEST(HostPrivacySettings, RowsInOrderGrantedShowNoCaptionAndNotificationsFollowTheStatus) {
  using A = HostSessionService::NotificationAuthorization;
  using S = P::State;
  auto rows = P::rows({.checks = {true, false, true}, .hasScreenRecording = true, .notificationsReadable = true});
  std::vector<std::string> keys;
  for (const auto& row : rows) keys.push_back(row.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"display", "input", "pipewire", "accessibilityBus", "localNetwork",
                                            "notificationReading", "notifications"}));
  EXPECT_EQ(rows[0].state, S::granted);
  EXPECT_EQ(rows[0].caption, std::nullopt);
  EXPECT_EQ(rows[1].caption, "Required — lets your devices click and type.");
  EXPECT_EQ(rows[2].caption, "Optional · for sound, the microphone and the camera.");
  EXPECT_EQ(rows[5].caption, std::nullopt);
  EXPECT_TRUE(rows[5].info.ends_with("It works."));
  EXPECT_NE(P::notificationReadingRow(false).info.find("session bus"), std::string::npos);
  EXPECT_EQ(rows[6].grant, P::Action::notificationsGrant);

  const auto provisional = P::notificationsRow(A::provisional);
  EXPECT_EQ(provisional.state, S::granted);
  const auto denied = P::notificationsRow(A::denied);
  EXPECT_EQ(denied.state, S::refused);
  EXPECT_EQ(denied.caption, "Off for Tavrel.");
  EXPECT_EQ(denied.grant, P::Action::none);
  EXPECT_EQ(denied.settings, P::Action::notificationSettings);
}

}  // namespace
}  // namespace tavrel
