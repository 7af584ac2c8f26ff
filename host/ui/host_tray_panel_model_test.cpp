#include "host/ui/host_tray_panel_model.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using Model = HostTrayPanelModel;
using Route = HostSessionService::ConnectionHealth::Route;
using Dot = Model::Dot;

HostSessionService::LiveSession device(std::string name, bool withEndpoint = true) {
  HostSessionService::LiveSession live;
  live.id = HostClientID{Uuid::random()};
  live.displayName = std::move(name);
  if (withEndpoint) live.phoneEndpointID = std::string(64, 'a');
  live.isAuthorized = true;
  live.isStreaming = true;
  return live;
}

Model::Inputs running(ConnectionState state, Route wifi, Route remote) {
  Model::Inputs in;
  in.isRunning = true;
  in.state = std::move(state);
  in.health.wifi = std::move(wifi);
  in.health.remote = std::move(remote);
  in.statusHeadline = "Ready for a device";
  in.hasScreenRecording = in.hasAccessibility = true;
  return in;
}

TEST(HostTrayPanelModelTest, StatusTitleDotAndProblemLines) {
  struct Case {
    const char* what;
    Model::Inputs in;
    std::string title;
    Dot dot;
    std::vector<std::string> problems;
  };
  auto notRunning = running(ConnectionState::failed("x"), Route::notWorking("no route"), Route::ready());
  notRunning.isRunning = false;
  notRunning.statusHeadline = "Not reachable right now";
  auto stillListed = notRunning;
  stillListed.connected = {device("Ada")};
  auto connected = running(ConnectionState::advertising(), Route::ready(), Route::ready());
  connected.connected = {device("Ada")};
  connected.statusHeadline = "Connected to Ada";
  const Case cases[] = {
      {"both routes ready", running(ConnectionState::advertising(), Route::ready(), Route::ready()),
       "Ready \u00b7 Wi\u2011Fi and Remote", Dot::green, {}},
      {"remote only", running(ConnectionState::advertising(), Route::starting(), Route::ready()), "Ready \u00b7 Remote",
       Dot::green, {}},
      {"neither ready falls back", running(ConnectionState::advertising(), Route::notSetUp(), Route::starting()),
       "Ready for a device", Dot::green, {}},
      {"a broken route adds its line and turns orange",
       running(ConnectionState::advertising(), Route::ready(), Route::notWorking("relay unreachable")),
       "Ready \u00b7 Wi\u2011Fi", Dot::orange, {"Remote: relay unreachable"}},
      {"not running: no lines, failed is orange", notRunning, "Not reachable right now", Dot::orange, {}},
      {"not running: a listed device is the accent", stillListed, "Not reachable right now", Dot::accent, {}},
      {"connected uses the headline", connected, "Connected to Ada", Dot::accent, {}},
  };
  for (const auto& c : cases) {
    const auto view = Model::view(c.in);
    EXPECT_EQ(view.statusTitle, c.title) << c.what;
    EXPECT_EQ(view.dot, c.dot) << c.what;
    EXPECT_EQ(view.problems, c.problems) << c.what;
  }
}

TEST(HostTrayPanelModelTest, DevicesPrimaryButtonAndPairing) {
  auto in = running(ConnectionState::advertising(), Route::ready(), Route::ready());
  in.connected = {device("Ada")};
  auto view = Model::view(in);
  ASSERT_EQ(view.devices.size(), 1u);
  EXPECT_EQ(view.devices[0].name, "Ada");
  EXPECT_TRUE(view.devices[0].canOpenDetails);
  // The card reads and looks as the device's row in Settings does.
  EXPECT_EQ(view.devices[0].statusLine, HostDevicesSettings::statusLine(in.connected[0]));
  EXPECT_EQ(view.devices[0].statusLine, "Wi\u2011Fi \u00b7 Watching");
  EXPECT_EQ(view.devices[0].disc.tint, HostDevicesSettings::Disc::Tint::wifi);
  EXPECT_EQ(view.devices[0].disc.fillOpacity, 0.18);
  EXPECT_FALSE(view.showsDisconnectAll);
  EXPECT_EQ(view.primaryTitle, "Add a Device\u2026");

  in.connected.push_back(device("Still admitting", false));
  in.hasAccessibility = false;
  view = Model::view(in);
  EXPECT_TRUE(view.showsDisconnectAll);
  EXPECT_FALSE(view.devices[1].canOpenDetails);
  EXPECT_EQ(view.primaryTitle, "Set Up Tavrel\u2026");

  EXPECT_TRUE(Model::primaryArmsPairing(in));
  in.pairingEnrollmentActive = true;
  EXPECT_FALSE(Model::primaryArmsPairing(in));
  in.pairingEnrollmentActive = false;
  in.isRunning = false;
  EXPECT_FALSE(Model::primaryArmsPairing(in));
}

TEST(HostTrayPanelModelTest, NotesUnderTheSwitches) {
  const std::string remote = "Remote can’t wake this computer if it sleeps.";
  const std::string lid = "Closing the lid still sleeps it.";
  const std::string wake = "Turn on Wake-on-LAN for this computer’s network adapter to reach it while it sleeps.";
  const std::string battery = "On battery — your computer won’t wake for a connection.";
  struct Case {
    const char* what;
    bool keepActive, remoteDevice, battery, onAC;
    std::optional<bool> wakeOnNetwork;
    std::vector<std::string> notes;
    bool held = true;
  };
  const std::string unavailable(Model::kKeepActiveUnavailable);
  const Case cases[] = {
      {"keep active on a laptop: only the lid", true, true, true, false, false, {lid}},
      {"desktop, wake on, nobody from away: nothing", false, false, false, true, true, {}},
      {"a device from away: the remote note", false, true, false, true, true, {remote}},
      {"desktop, wake known off", false, false, false, true, false, {wake}},
      {"desktop, wake unknown", false, false, false, true, std::nullopt, {}},
      {"on battery whatever the wake setting", false, false, true, false, false, {battery}},
      {"on AC with wake off", false, false, true, true, false, {wake}},
      // No system bus or no logind: the switch is on, but nothing holds the computer awake.
      {"keep active that nothing holds says so", true, false, true, false, false, {unavailable}, false},
  };
  for (const auto& c : cases) {
    auto in = running(ConnectionState::advertising(), Route::ready(), Route::ready());
    in.keepActive = c.keepActive;
    in.hasRemoteDevice = c.remoteDevice;
    in.hasInternalBattery = c.battery;
    in.isOnACPower = c.onAC;
    in.wakeOnNetwork = c.wakeOnNetwork;
    in.keepActiveHeld = c.held;
    EXPECT_EQ(Model::view(in).notes, c.notes) << c.what;
  }
}

TEST(HostTrayPanelModelTest, LoginLineShowsTheFailureBeforeTheApprovalNote) {
  auto in = running(ConnectionState::advertising(), Route::ready(), Route::ready());
  in.loginStatus = Model::LoginStatus::requiresApproval;
  auto view = Model::view(in);
  EXPECT_EQ(view.loginNote, "Open at Login is waiting for your approval in the desktop’s startup applications.");
  EXPECT_TRUE(view.showsLoginSettingsButton);
  EXPECT_FALSE(view.openAtLogin);
  in.loginFailure = "The autostart folder could not be made.";
  view = Model::view(in);
  EXPECT_EQ(view.loginNote, "The autostart folder could not be made.");
  EXPECT_FALSE(view.showsLoginSettingsButton);
  in.loginStatus = Model::LoginStatus::enabled;
  EXPECT_TRUE(Model::view(in).openAtLogin);
}

}  // namespace
}  // namespace tavrel
