#include "host/ui/settings/host_diagnostics_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "host/ui/settings/host_remote_path_rows.h"

namespace tavrel {
namespace {

using Scope = HostRemotePathRows::Scope;
using Family = HostRemotePathRows::Family;

TEST(HostDiagnosticsSettings, TilesRoundRatesAndShowTheVideoRateOnlyAboveZero) {
  const HostDiagnosticsSettings::Figures figures{.sckCallbackFPS = 59.6, .captureFPS = 30.2, .cropFPS = 29.5,
                                                 .networkFPS = 30, .lastCropMs = 1.26, .lastEncodeMs = 9.4,
                                                 .videoBitrateKbps = 2500};
  const std::vector<HostDiagnosticsSettings::Tile> expected = {
      {"Frames from the desktop", "60 FPS"}, {"Frames with changes", "30 FPS"}, {"Frames cropped", "30 FPS"},
      {"Frames sent", "30 FPS"},       {"Crop · Encode time", "1.3 · 9 ms"}, {"Video rate (adaptive)", "2.5 Mbps"}};
  EXPECT_EQ(HostDiagnosticsSettings::metricTiles(figures), expected);
  for (int rate : {0, -5}) {
    auto without = figures;
    without.videoBitrateKbps = rate;
    EXPECT_EQ(HostDiagnosticsSettings::metricTiles(without).size(), 5u);
  }
  EXPECT_EQ(HostDiagnosticsSettings::deviceLabel(std::nullopt, "desk"), "desk");
  EXPECT_EQ(HostDiagnosticsSettings::deviceLabel(std::string("Studio"), "desk"), "Studio");
}

TEST(HostRemotePathRows, PlacesPathsAndSummaries) {
  EXPECT_EQ(HostRemotePathRows::placeText(Scope::lan, Family::v4), "same network (IPv4)");
  EXPECT_EQ(HostRemotePathRows::placeText(Scope::wan, std::nullopt), "over the internet");
  EXPECT_EQ(HostRemotePathRows::placeText(std::nullopt, Family::v6), "unknown network (IPv6)");
  EXPECT_EQ(HostRemotePathRows::pathText({.isRelay = true, .scope = Scope::lan}), "Relayed");
  EXPECT_EQ(HostRemotePathRows::pathText({}), "Direct · unknown network");
  EXPECT_EQ(HostRemotePathRows::summaryText({.everDirect = false, .scope = Scope::wan, .family = Family::v4}),
            "Relayed the whole time");
  EXPECT_EQ(HostRemotePathRows::summaryText({.everDirect = true, .scope = Scope::lan}), "Direct · same network");
  EXPECT_EQ(HostRemotePathRows::summaryText(
                {.everDirect = true, .scope = Scope::wan, .family = Family::v4, .timeToDirect = 2.44}),
            "Direct after 2.4s · over the internet (IPv4)");
}

TEST(HostRemotePathRows, ClientsComeInShortIdOrderThenTallyAndSummary) {
  std::map<HostClientID, RemotePathKind> kinds;
  std::vector<std::string> shortIDs;
  for (int i = 0; i < 4; ++i) {
    HostClientID id{Uuid::random()};
    shortIDs.push_back(id.shortID());
    kinds[id] = {.isRelay = true};
  }
  std::sort(shortIDs.begin(), shortIDs.end());
  const auto rows = HostRemotePathRows::rows(kinds, HolepunchTally{.direct = 0, .opened = 1},
                                             RemoteSessionSummary{.everDirect = false});
  ASSERT_EQ(rows.size(), 6u);
  for (std::size_t i = 0; i < shortIDs.size(); ++i) EXPECT_EQ(rows[i].first, shortIDs[i]);
  EXPECT_EQ(rows[4], (HostRemotePathRows::Line{"Holepunched", "0 of 1 sessions"}));
  EXPECT_EQ(rows[5], (HostRemotePathRows::Line{"Last session", "Relayed the whole time"}));
  EXPECT_EQ(HostRemotePathRows::rows({}, HolepunchTally{3, 5}, std::nullopt),
            (std::vector<HostRemotePathRows::Line>{{"Holepunched", "3 of 5 sessions"}}));
}

}  // namespace
}  // namespace tavrel
