#include "host/ui/settings/host_devices_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "host/ui/settings/host_device_details_sheet.h"

namespace tavrel {
namespace {

using Live = HostSessionService::LiveSession;
using Entry = TrustedPhoneStore::Entry;
using PT = HostSessionService::PeerTransport;

Live live(PT transport, bool streaming, bool paused, std::string endpoint = "a", bool authorized = true) {
  return {.id = HostClientID{Uuid::random()}, .displayName = "Ada", .transport = transport, .phoneEndpointID = endpoint,
          .isStreaming = streaming, .isPaused = paused, .isAuthorized = authorized};
}

TEST(HostDevicesSettings, StatusLineNamesTheTransportAndTheStateStreamingWins) {
  struct Case { PT transport; bool streaming, paused; const char* line; };
  for (const Case c : {Case{PT::lan, true, true, "Wi\u2011Fi \u00b7 Watching"},
                       Case{PT::lan, false, true, "Wi\u2011Fi \u00b7 In background"},
                       Case{PT::lan, false, false, "Wi\u2011Fi \u00b7 Connecting\u2026"},
                       Case{PT::p2p, true, false, "Remote \u00b7 Watching"},
                       Case{PT::p2p, false, true, "Remote \u00b7 In background"},
                       Case{PT::p2p, false, false, "Remote \u00b7 Connecting\u2026"}}) {
    EXPECT_EQ(HostDevicesSettings::statusLine(live(c.transport, c.streaming, c.paused)), c.line);
  }
}

TEST(HostDevicesSettings, TheDiscTakesTheTransportsTintOnceConnected) {
  using Tint = HostDevicesSettings::Disc::Tint;
  const auto idle = HostDevicesSettings::disc(std::nullopt, "Living room", std::nullopt);
  EXPECT_EQ(idle, (HostDevicesSettings::Disc{"ipad.and.iphone", Tint::secondary, 0.12}));
  const auto wifi = HostDevicesSettings::disc(ClientDeviceKind::iPhone, "x", live(PT::lan, false, false));
  EXPECT_EQ(wifi, (HostDevicesSettings::Disc{"iphone", Tint::wifi, 0.18}));
  EXPECT_EQ(HostDevicesSettings::disc(std::nullopt, "Ada's iPad", live(PT::p2p, true, false)).tint, Tint::remote);
}

TEST(HostDevicesSettings, LastConnectedLineTurnsRelativeAtOneMinute) {
  const double now = 800'000'000;
  struct Case { double ago; const char* line; };
  for (const Case c : {Case{59.9, "Last connected just now"}, Case{-30, "Last connected just now"},
                       Case{60, "Last connected 1 minute ago"}, Case{5 * 60, "Last connected 5 minutes ago"},
                       Case{3 * 3600, "Last connected 3 hours ago"}, Case{30 * 3600, "Last connected yesterday"},
                       Case{3 * 86400, "Last connected 3 days ago"}, Case{8 * 86400, "Last connected last week"},
                       Case{15 * 86400, "Last connected 2 weeks ago"}, Case{45 * 86400, "Last connected last month"},
                       Case{800 * 86400, "Last connected 2 years ago"}}) {
    EXPECT_EQ(HostDevicesSettings::lastConnectedLine(now - c.ago, now), c.line) << c.ago;
  }
}

TEST(HostDevicesSettings, SectionsSplitByAuthorisedSessionInStoreOrder) {
  const double now = 800'000'000;
  std::vector<Entry> entries = {{.phoneEndpointID = "a", .displayName = "Ada"},
                                {.phoneEndpointID = "b", .displayName = "Bo", .lastConnectedAt = now - 120},
                                {.phoneEndpointID = "c", .displayName = "Cy"}};
  // "c" has a session that is not authorised yet: it counts as not connected.
  const auto s = HostDevicesSettings::sections(
      entries, {live(PT::p2p, true, false, "a"), live(PT::lan, false, false, "c", false)}, now);
  EXPECT_FALSE(s.empty);
  ASSERT_EQ(s.connected.size(), 1u);
  EXPECT_EQ(s.connected[0].entry.displayName, "Ada");
  EXPECT_EQ(s.connected[0].subtitle, "Remote \u00b7 Watching");
  EXPECT_EQ(s.connected[0].disconnectHelp, "Ends this session. Ada can connect again without being added again.");
  ASSERT_EQ(s.notConnected.size(), 2u);
  EXPECT_EQ(s.notConnected[0].subtitle, "Last connected 2 minutes ago");
  EXPECT_EQ(s.notConnected[1].subtitle, std::nullopt);
  EXPECT_FALSE(s.notConnected[1].live);
  EXPECT_TRUE(HostDevicesSettings::sections({}, {live(PT::lan, true, false, "z")}, now).empty);
}

TEST(HostDevicesSettings, AddingArmsOnlyWhileRunningWithoutAnOpenPairingWindow) {
  EXPECT_TRUE(HostDevicesSettings::addDeviceArms(true, false));
  EXPECT_FALSE(HostDevicesSettings::addDeviceArms(false, false));
  EXPECT_FALSE(HostDevicesSettings::addDeviceArms(true, true));
  const std::vector<Entry> entries = {{.phoneEndpointID = "a"}, {.phoneEndpointID = "b"}};
  EXPECT_EQ(HostDevicesSettings::entryFor(entries, "b")->phoneEndpointID, "b");
  EXPECT_FALSE(HostDevicesSettings::entryFor(entries, "B"));
}

TEST(HostDeviceDetailsSheet, ShowsConnectionAndWhatTheDeviceUses) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-12-16 02:15 UTC in seconds since 2001.
  const double stamp = 1797387300.0 - 978307200.0;
  const Entry entry{.phoneEndpointID = "a", .displayName = "Ada", .allowedAt = stamp,
                    .deviceKind = ClientDeviceKind::iPad, .lastConnectedAt = stamp};

  const auto never = HostDeviceDetailsSheet::view(Entry{.phoneEndpointID = "a", .displayName = "Ada", .allowedAt = stamp},
                                                  std::nullopt, {});
  EXPECT_TRUE(never.present);
  EXPECT_FALSE(never.connected);
  EXPECT_EQ(never.lastConnected, std::nullopt);
  EXPECT_EQ(never.added, "Added Dec 16, 2026");

  const auto away = HostDeviceDetailsSheet::view(entry, std::nullopt, {});
  EXPECT_EQ(away.lastConnected, "Dec 16, 2026 at 2:15 AM");
  EXPECT_EQ(away.symbol, "ipad");

  const auto idle = HostDeviceDetailsSheet::view(entry, live(PT::p2p, false, true), {});
  EXPECT_TRUE(idle.connected);
  EXPECT_FALSE(idle.isLocal);
  EXPECT_EQ(idle.stateWord, "In background");
  EXPECT_TRUE(idle.usingNow.empty());
  EXPECT_EQ(idle.nothingElse, "The screen, keyboard and mouse — nothing else.");

  const auto busy = HostDeviceDetailsSheet::view(entry, live(PT::lan, true, false),
                                                 {.microphone = true, .curtain = true, .keepMacSilent = true});
  ASSERT_EQ(busy.usingNow.size(), 3u);
  EXPECT_EQ(busy.usingNow[0], (HostDeviceDetailsSheet::LabelledRow{"Microphone", "mic", "As Tavrel Microphone"}));
  EXPECT_EQ(busy.usingNow[1].label, "Hide Screen");
  EXPECT_EQ(busy.usingNow[1].value, "Asked for it");
  EXPECT_EQ(busy.usingNow[2].label, "Keep Silent");
  EXPECT_TRUE(busy.nothingElse.empty());

  EXPECT_EQ(busy.removeTitle, "Remove Ada?");
  const auto gone = HostDeviceDetailsSheet::view(std::nullopt, std::nullopt, {});
  EXPECT_FALSE(gone.present);
  EXPECT_EQ(gone.removeTitle, "Remove this device?");
}

}  // namespace
}  // namespace tavrel
