#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/session/host_session_service.h"
#include "host/session/testing/session_bench.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::SessionBench;

msg::BackdropStill still(std::uint32_t generation) { return msg::BackdropStill{generation, 10, 10, 1, 1, Bytes(4, 1)}; }

TEST(HostSessionServiceSending, EachMessageTakesItsClientsTransport) {
  SessionBench bench;
  auto& service = bench.make();
  const auto remote = bench.addP2PClient();
  const auto local = bench.addLANClient();
  const HostClientID stranger{Uuid::random()};
  bench.neighbours.journal->clear();
  bench.onMain([&] {
    service.send(msg::Ping{}, remote);
    service.send(msg::Ping{}, local);
    service.send(msg::Ping{}, stranger);  // unknown: the LAN transport drops it
    service.send(still(1), remote);
    service.send(still(2), local);
  });
  const std::vector<std::string> expected = {
      "p2p.send " + remote.shortID() + " ping",
      "lan.send " + local.shortID() + " ping",
      "lan.send " + stranger.shortID() + " ping",
      "p2p.sendBackdropStill " + remote.shortID() + " 1",
      "lan.sendBackdropStill " + local.shortID() + " 2",
  };
  EXPECT_EQ(bench.neighbours.journal->entries(), expected);
}

TEST(HostSessionServiceSending, DeskMessagesTravelWrappedOnTheOwnersConnection) {
  struct Case {
    bool ownerIsRemote;
    std::string prefix;
  };
  for (const auto& c : {Case{true, "p2p."}, Case{false, "lan."}}) {
    SessionBench bench;
    auto& service = bench.make();
    const auto owner = c.ownerIsRemote ? bench.addP2PClient() : bench.addLANClient();
    const HostClientID deskPipeline{Uuid::random()};
    bench.onMain([&] {
      bench.neighbours.capture->openDesks[deskPipeline] =
          HostDesk{owner, 3, deskPipeline, nullptr, std::nullopt, nullptr};
    });
    bench.neighbours.journal->clear();
    bench.onMain([&] {
      service.send(msg::DisplayInfo{DisplayInfo{4, 0, 0, 10, 10, 1, std::nullopt, std::nullopt}}, deskPipeline);
      service.send(still(9), deskPipeline);
      service.send(msg::ClipboardText{"not for a desk"}, deskPipeline);
    });
    const std::vector<std::string> expected = {
        c.prefix + "send " + owner.shortID() + " deskScoped",
        c.prefix + "sendDeskBackdropStill " + owner.shortID() + " desk=3 9",
    };
    EXPECT_EQ(bench.neighbours.journal->entries(), expected) << c.prefix;
    const TavrelMessage last = c.ownerIsRemote ? bench.neighbours.p2p->sent.back().message
                                               : bench.neighbours.lan->sent.back().message;
    const auto* wrapped = last.getIf<msg::DeskScoped>();
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->desk, 3);
    EXPECT_TRUE(wrapped->inner().is<msg::DisplayInfo>());
  }
}

TEST(HostSessionServiceSending, BroadcastSkipsAuthorisedLANClientsWithoutAnArmedSession) {
  SessionBench bench;
  auto& service = bench.make();
  const auto remote = bench.addP2PClient();
  const auto armed = bench.addLANClient();
  const auto unarmed = bench.addLANClient();
  const auto unauthorised = bench.addLANClient();
  bench.neighbours.lan->armed = {armed, unauthorised};
  for (auto id : {remote, armed, unarmed}) bench.authorize(id);
  bench.neighbours.journal->clear();
  bench.onMain([&] { service.broadcast(msg::HostLockState{true}); });
  auto entries = bench.neighbours.journal->entries();
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> expected = {"lan.send " + armed.shortID() + " hostLockState",
                                       "p2p.send " + remote.shortID() + " hostLockState"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries, expected);
}

TEST(HostSessionServiceSending, DisplayInfoIsAnnouncedOnlyWhenItChanged) {
  SessionBench bench;
  auto& service = bench.make();
  const auto remote = bench.addP2PClient();
  bench.authorize(remote);
  const DisplayInfo first{1, 0, 0, 1440, 900, 2, "Den", std::nullopt};
  auto count = [&] { return bench.neighbours.journal->count("p2p.send " + remote.shortID() + " displayInfo"); };
  bench.onMain([&] {
    service.broadcastDisplayInfo(first);
    service.broadcastDisplayInfo(first);
  });
  EXPECT_EQ(count(), 1u);
  // Hosting stopped and started again: the same value is announced again.
  bench.onMain([&] {
    service.lastBroadcastDisplayInfo.set(std::nullopt);
    service.broadcastDisplayInfo(first);
  });
  EXPECT_EQ(count(), 2u);
}

TEST(HostSessionServiceSending, WithASideDisplayWatchedOnlyThePinnedCapturesViewersHearOfIt) {
  SessionBench bench;
  auto& service = bench.make();
  const auto pinnedViewer = bench.addP2PClient();
  const auto sideViewer = bench.addP2PClient();
  for (auto id : {pinnedViewer, sideViewer}) bench.authorize(id);
  bench.neighbours.capture->servedByPinned = {bench.neighbours.pipelines.at(pinnedViewer)};
  bench.neighbours.journal->clear();
  bench.onMain([&] {
    bench.neighbours.capture->onOwnDisplay[sideViewer] = std::make_shared<HostCapturePort>();
    service.broadcastDisplayInfo(DisplayInfo{2, 0, 0, 800, 600, 1, std::nullopt, std::nullopt});
  });
  EXPECT_EQ(bench.neighbours.journal->entries(),
            std::vector<std::string>{"p2p.send " + pinnedViewer.shortID() + " displayInfo"});
}

TEST(HostSessionServiceSending, MacDisplaysGoOnlyToAuthorisedClientsThatUnderstandThemAndOnlyWhenChanged) {
  SessionBench bench;
  auto& service = bench.make();
  const auto understands = bench.addP2PClient();
  const auto lacksFeature = bench.addP2PClient();
  const auto unauthorised = bench.addP2PClient();
  bench.authorize(understands);
  bench.authorize(lacksFeature);
  bench.onMain([&] {
    service.clientSession(understands).setFeatures(ClientFeatures::displays);
    service.clientSession(lacksFeature).setFeatures(ClientFeatures::desks);
    service.clientSession(unauthorised).setFeatures(ClientFeatures::displays);
  });
  const std::vector<MacDisplayEntry> builtIn = {MacDisplayEntry{.displayID = 1, .name = "Built-in"}};
  bench.neighbours.capture->offered = builtIn;
  bench.neighbours.capture->shape = Size{1440, 900};
  bench.neighbours.journal->clear();
  bench.onMain([&] {
    service.broadcastMacDisplays();
    service.broadcastMacDisplays();
  });
  EXPECT_EQ(service.arrangeableDisplays.get(), builtIn);
  EXPECT_EQ(bench.neighbours.journal->matching("p2p."),
            std::vector<std::string>{"p2p.send " + understands.shortID() + " macDisplays"});
  const auto* sent = bench.neighbours.p2p->sent.back().message.getIf<msg::MacDisplays>();
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(*sent, (msg::MacDisplays{builtIn, Size{1440, 900}}));

  // A change of shapes alone sends nothing; a change in one client's list reaches only it.
  bench.neighbours.capture->shape = Size{1, 1};
  auto other = builtIn;
  other.push_back(MacDisplayEntry{.displayID = 9, .name = "Tavrel Display 1", .kindRaw = 1});
  bench.neighbours.capture->perClient[unauthorised] = other;
  bench.neighbours.journal->clear();
  bench.onMain([&] { service.broadcastMacDisplays(); });
  EXPECT_TRUE(bench.neighbours.journal->matching("p2p.").empty());
  bench.authorize(unauthorised);
  bench.onMain([&] { service.broadcastMacDisplays(); });
  EXPECT_EQ(bench.neighbours.journal->matching("p2p."),
            std::vector<std::string>{"p2p.send " + unauthorised.shortID() + " macDisplays"});
}

TEST(HostSessionServiceSending, EndingClientsFromTheMac) {
  SessionBench bench;
  auto& service = bench.make();
  {
    testing::LogCapture log;
    bench.onMain([&] { service.disconnectAllAtMac(); });
    EXPECT_EQ(log.matching("TavrelMac:disconnect all"),
              std::vector<std::string>{"TavrelMac:disconnect all at the Mac — 0 device(s)"});
  }
  const auto remote = bench.addP2PClient();
  const auto local = bench.addLANClient();
  bench.addLANClient();  // not authorised: stays
  bench.authorize(remote);
  bench.authorize(local);
  bench.neighbours.journal->clear();
  testing::LogCapture log;
  bench.onMain([&] { service.disconnectAllAtMac(); });
  const std::string reason = "Someone at the computer disconnected this device.";
  auto stops = bench.neighbours.journal->entries();
  std::sort(stops.begin(), stops.end());
  std::vector<std::string> expected = {"lan.stopClient " + local.shortID() + " " + reason,
                                       "p2p.stopClient " + remote.shortID() + " " + reason};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stops, expected);
  EXPECT_TRUE(log.contains("TavrelMac:disconnect all at the Mac — 2 device(s)"));
  EXPECT_TRUE(log.contains("TavrelMac:client=" + remote.shortID() + " disconnected at the Mac — telling the device"));

  bench.neighbours.journal->clear();
  bench.onMain([&] {
    service.dropClient(remote, "refused");
    service.dropClient(local, "refused");
  });
  EXPECT_EQ(bench.neighbours.journal->entries(),
            (std::vector<std::string>{"p2p.drop " + remote.shortID() + " refused", "lan.drop " + local.shortID() + " refused"}));
}

}  // namespace
}  // namespace tavrel
