#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/session/host_session_service.h"
#include "host/session/testing/session_bench.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::SessionBench;

TEST(HostSessionServiceSettings, CurtainHeldByTwoDevicesStaysUntilBothLetGo) {
  SessionBench bench;
  auto& service = bench.make();
  testing::LogCapture log;
  bench.onMain([&] {
    service.setCurtain(true, "phone-a");
    service.setCurtain(true, "phone-b");
    service.setCurtain(false, "phone-a");
  });
  EXPECT_TRUE(service.isCurtainEnabled.get());
  EXPECT_EQ(service.curtainRemoteHolders.get(), (std::set<std::string>{"phone-b"}));
  // No device is authorised yet: the curtain waits for the first one.
  EXPECT_TRUE(service.isCurtainAwaitingFirstPeer.get());
  // Only the first hold changed the state; the release that could not change it still says so.
  EXPECT_EQ(log.matching("curtain desired"),
            (std::vector<std::string>{"TavrelMac:curtain desired=1 host=0 devices=1",
                                      "TavrelMac:curtain desired=1 host=0 devices=1"}));
  bench.onMain([&] { service.setCurtain(false, "phone-b"); });
  EXPECT_FALSE(service.isCurtainEnabled.get());
  EXPECT_FALSE(service.isCurtainAwaitingFirstPeer.get());
  // Device holds are never stored.
  EXPECT_FALSE(bench.defaults->boolValue("quolm.tavrel.curtainEnabled").has_value());
}

TEST(HostSessionServiceSettings, TheMacTurningTheCurtainOffEndsEveryDeviceHold) {
  SessionBench bench;
  auto& service = bench.make();
  bench.onMain([&] {
    service.setCurtain(true, "phone-a");
    service.setCurtain(true, std::nullopt);
  });
  EXPECT_TRUE(service.curtainHostHeld.get());
  EXPECT_EQ(bench.defaults->boolValue("quolm.tavrel.curtainEnabled"), std::optional<bool>(true));
  bench.onMain([&] { service.setCurtain(false, std::nullopt); });
  EXPECT_FALSE(service.curtainHostHeld.get());
  EXPECT_TRUE(service.curtainRemoteHolders->empty());
  EXPECT_FALSE(service.isCurtainEnabled.get());
  EXPECT_EQ(bench.defaults->boolValue("quolm.tavrel.curtainEnabled"), std::optional<bool>(false));
}

TEST(HostSessionServiceSettings, CurtainShowsOnlyWithACapturedDisplayAndAnAuthorisedDevice) {
  SessionBench bench;
  auto& service = bench.make();
  auto client = bench.addLANClient();
  bench.authorize(client);
  bench.onMain([&] {
    service.setDisplayInfo(DisplayInfo{.displayID = 1});
    service.setCurtain(true, std::nullopt);
  });
  EXPECT_FALSE(service.isCurtainAwaitingFirstPeer.get());
  EXPECT_TRUE(bench.neighbours.curtain->isShowing());
  bench.onMain([&] { service.setDisplayInfo(std::nullopt); service.refreshCurtain(); });
  EXPECT_FALSE(bench.neighbours.curtain->isShowing());
}

TEST(HostSessionServiceSettings, KeepMacSilentHoldersAndAccessibility) {
  SessionBench bench;
  auto& service = bench.make();
  testing::LogCapture log;
  auto client = bench.addLANClient();
  bench.authorize(client);

  // Without Accessibility the hold is refused and nothing is stored.
  bench.onMain([&] { service.setHostMute(true, "phone-a", "Ana"); });
  EXPECT_FALSE(service.muteHolderName().has_value());
  EXPECT_EQ(log.matching("mute refused"), std::vector<std::string>{"TavrelMac:mute refused — cannot watch for local input"});
  EXPECT_EQ(bench.neighbours.journal->matching("handlers.broadcastHostMuteState").back().substr(0, 35),
            "handlers.broadcastHostMuteState 0 K");

  service.isAccessibilityTrusted = [] { return true; };
  bench.onMain([&] {
    service.setHostMute(true, "phone-a", "Ana");
    service.setHostMute(true, "phone-b", "Ben");
  });
  EXPECT_EQ(service.muteHolderName(), std::optional<std::string>("Ben"));
  bench.onMain([&] { service.setHostMute(false, "phone-b", "Ben"); });
  EXPECT_EQ(service.muteHolderName(), std::optional<std::string>("Ana"));
  EXPECT_EQ(log.matching("mute held"), std::vector<std::string>{"TavrelMac:mute held by=Ana host=0 devices=1"});

  // The Mac's user turning it off ends every hold, and the choice is stored.
  bench.onMain([&] { service.setHostMute(false, std::nullopt, "This Mac"); });
  EXPECT_FALSE(service.muteHolderName().has_value());
  EXPECT_EQ(bench.defaults->boolValue("quolm.tavrel.muteEnabled"), std::optional<bool>(false));
  EXPECT_EQ(log.matching("mute released"), std::vector<std::string>{"TavrelMac:mute released by=This Mac host=0 devices=0"});
}

TEST(HostSessionServiceSettings, StoredHoldsComeBackAtTheNextStart) {
  SessionBench bench;
  auto& service = bench.make();
  testing::LogCapture log;
  service.isAccessibilityTrusted = [] { return true; };
  bench.onMain([&] {
    service.setCurtain(true, std::nullopt);
    service.setHostMute(true, std::nullopt, "This Mac");
    service.startHosting();
    service.stopHosting();
  });
  EXPECT_FALSE(service.curtainHostHeld.get());
  EXPECT_FALSE(service.muteHostHeld.get());
  bench.onMain([&] { service.startHosting(); });
  EXPECT_TRUE(service.curtainHostHeld.get());
  EXPECT_TRUE(service.isCurtainAwaitingFirstPeer.get());
  EXPECT_TRUE(service.muteHostHeld.get());
  EXPECT_EQ(log.matching("restored armed"),
            (std::vector<std::string>{"TavrelMac:curtain restored armed=1", "TavrelMac:mute restored armed=1"}));
}

TEST(HostSessionServiceSettings, HostIdentityNameLimitAndKindAnnouncedOnce) {
  SessionBench bench;
  auto& service = bench.make();
  testing::LogCapture log;
  bench.onMain([&] { service.startHosting(); });
  auto client = bench.addLANClient();
  bench.authorize(client);
  bench.neighbours.lan->armed.insert(client);
  const std::string sixtyOne(61, 'a');
  const std::string e = "\xC3\xA9";  // two bytes, one character
  struct Case {
    std::string name;
    HostMacKindWrite kind;
    std::optional<std::string> stored;  // none: refused, the earlier name stays
    std::size_t announcements;
  };
  const std::vector<Case> cases = {
      {"  " + sixtyOne + e + "\n", HostMacKindWrite::omit(), sixtyOne + e, 1},             // 63 bytes
      {sixtyOne + "b" + e, HostMacKindWrite::omit(), std::nullopt, 0},                       // 64 bytes
      {"Studio", HostMacKindWrite::ofKind(HostMacKind::macStudio), std::string("Studio"), 1},  // a new kind
      {"Studio", HostMacKindWrite::ofKind(HostMacKind::macStudio), std::string("Studio"), 1},  // the same kind
      {"Studio", HostMacKindWrite::automatic(), std::string("Studio"), 1},                   // back to automatic
      {"", HostMacKindWrite::automatic(), std::nullopt, 1},                                   // the Mac's own name
  };
  std::optional<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = bench.neighbours.journal->matching("lan.send " + client.shortID() + " hostMacKind").size();
    bench.onMain([&] { service.setHostIdentity(c.name, c.kind); });
    const auto after = bench.neighbours.journal->matching("lan.send " + client.shortID() + " hostMacKind").size();
    EXPECT_EQ(after - before, c.announcements);
    if (c.stored || c.name.empty()) expected = c.stored;
    EXPECT_EQ(service.customHostDisplayName.get(), expected);
    EXPECT_EQ(bench.defaults->stringValue("quolm.tavrel.hostDisplayName"), expected);
  }
  EXPECT_EQ(log.matching("setHostIdentity refused"),
            std::vector<std::string>{"TavrelMac: setHostIdentity refused — name 64 bytes"});
  EXPECT_FALSE(service.hostMacKindOverride.get().has_value());
}

}  // namespace
}  // namespace tavrel
