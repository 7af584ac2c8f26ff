#include "host/session/client_session_handlers_fixture.h"

namespace tavrel::testing {
namespace {

class LiveSessionTest : public ClientSessionHandlersTest {
 protected:
  void SetUp() override {
    ClientSessionHandlersTest::SetUp();
    sessions->postLocalNotification = [this](const ClientSessionHandlers::ConnectNotice& notice) {
      notices.push_back(notice);
    };
  }

  HostClientID device(const std::string& name, const std::string& phone, bool p2pTransport) {
    const HostClientID id = p2pTransport ? bench.addP2PClient() : bench.addLANClient();
    bench.authorize(id);
    bench.name(id, name);
    bench.onMain([&] { service().clientSession(id).setPhoneEndpointID(phone); });
    return id;
  }
  void streaming(HostClientID id, bool on) {
    bench.neighbours.pipelines.at(id)->streamingActive = on;
    bench.neighbours.pipelines.at(id)->viewerActive = on;
    bench.onMain([&] { service().refreshLiveSessions(); });
  }

  std::vector<ClientSessionHandlers::ConnectNotice> notices;
  LogCapture log;
};

TEST_F(LiveSessionTest, ANoticeForEachStartedSessionButNotForAReturnWithinFiveMinutes) {
  bench.onMain([&] { service().setNotifyOnConnect(true); });
  const HostClientID remote = device("anna", "phone-a", true);
  const HostClientID local = device("Bob", "phone-b", false);
  streaming(remote, true);
  streaming(local, true);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0],
            (ClientSessionHandlers::ConnectNotice{"anna", "Connected remotely.", "quolm.tavrel.connections"}));
  EXPECT_EQ(notices[1].body, "Connected on Wi\u2011Fi.");
  EXPECT_EQ(log.matching("connect notification posted (p2p)").size(), 1u);
  EXPECT_EQ(service().devicesWithSession, (std::set<std::string>{"phone-a", "phone-b"}));

  struct Case {
    double awaySeconds;
    std::size_t newNotices;
  };
  for (const Case& c : {Case{299, 0}, Case{300, 1}}) {
    SCOPED_TRACE(c.awaySeconds);
    notices.clear();
    streaming(remote, false);
    EXPECT_FALSE(service().devicesWithSession.contains("phone-a"));
    EXPECT_EQ(service().deviceSessionEndedAt.at("phone-a"), bench.scheduler.wallNow());
    bench.scheduler.advance(c.awaySeconds);
    streaming(remote, true);
    EXPECT_EQ(notices.size(), c.newNotices);
  }
}

TEST_F(LiveSessionTest, NoNoticeWithTheSettingOffOrWithoutAPhoneIdentity) {
  const HostClientID quiet = device("anna", "phone-a", true);
  streaming(quiet, true);
  const HostClientID anonymous = bench.addP2PClient();
  bench.onMain([&] { service().setNotifyOnConnect(true); });
  bench.authorize(anonymous);
  streaming(anonymous, true);
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(service().devicesWithSession, (std::set<std::string>{"phone-a"}));
}

TEST_F(LiveSessionTest, EndedSessionsStampTheTrustedPhone) {
  TestPhone phone = TestPhone::make();
  trust(phone, "anna");
  const HostClientID id = device("anna", phone.id(), true);
  streaming(id, true);
  bench.scheduler.advance(120);
  streaming(id, false);
  const auto& entries = service().trustedPhones().entries().get();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].lastConnectedAt, bench.scheduler.wallNow());
}

TEST_F(LiveSessionTest, RowsSortCaseInsensitively) {
  for (const char* name : {"carl", "Bob", "anna"}) device(name, std::string("phone-") + name, true);
  bench.onMain([&] { service().refreshLiveSessions(); });
  std::vector<std::string> names;
  for (const auto& row : service().liveSessions.get()) names.push_back(row.displayName);
  EXPECT_EQ(names, (std::vector<std::string>{"anna", "Bob", "carl"}));
}

TEST_F(LiveSessionTest, TheCurtainNamesUsersAndThoseItIsHeldFor) {
  TestPhone away = TestPhone::make();
  trust(away, "Zoe");
  const HostClientID here = device("anna", "phone-a", true);
  device("Bob", "phone-b", true);
  bench.onMain([&] {
    service().refreshLiveSessions();
    service().curtainRemoteHolders.set({"phone-a", away.id(), "stranger"});
  });
  (void)here;
  CurtainOverlayService::Caption caption;
  bench.onMain([&] { caption = sessions->curtainDeviceNames(); });
  EXPECT_EQ(caption.users, (std::vector<std::string>{"anna", "Bob"}));
  EXPECT_EQ(caption.heldFor, (std::vector<std::string>{"Zoe"}));

  bench.onMain([&] {
    service().setCurtainHidesDeviceNames(true);
    caption = sessions->curtainDeviceNames();
  });
  EXPECT_EQ(caption, CurtainOverlayService::Caption{});
}

TEST_F(LiveSessionTest, OnlyCommandOptionShiftCEscapesTheCurtain) {
  using CS = ClientSessionHandlers;
  struct Case {
    std::uint32_t modifiers;
    const char* characters;
    bool escapes;
  };
  const std::uint32_t chord = CS::kCommandKey | CS::kOptionKey | CS::kShiftKey;
  const std::uint32_t capsLock = 1U << 16;
  for (const Case& c : {Case{chord, "c", true}, Case{chord, "C", true}, Case{chord | capsLock, "c", true},
                        Case{chord | CS::kControlKey, "c", false}, Case{CS::kCommandKey | CS::kOptionKey, "c", false},
                        Case{chord, "x", false}}) {
    SCOPED_TRACE(std::to_string(c.modifiers) + c.characters);
    EXPECT_EQ(CS::isCurtainEscapeChord(c.modifiers, c.characters), c.escapes);
  }
}

}  // namespace
}  // namespace tavrel::testing
