#include <gtest/gtest.h>

#include <fstream>

#include "host/session/client_requests_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tavrel::testing {
namespace {

// getFile: the copy chord for the client, then the pasteboard watched for what it copied.
class GetFileTest : public ClientRequestsTest {
 protected:
  FakePasteboardWatch& pasteboard() { return bench.neighbours.clipboardSync->fakeWatch(); }
  FakeInputInjectionService& input() { return *bench.neighbours.input; }
  std::vector<msg::FileStatus> statuses(HostClientID id) const { return sentOnLAN<msg::FileStatus>(id); }

  // The client asks; the chord is answered `posted` on the injection's side.
  void ask(HostClientID id, bool posted = true) {
    lanMessage(id, msg::RequestSelectedFiles{}, true);
    ASSERT_EQ(input().copyCompletions.size(), 1u);
    auto completion = std::move(input().copyCompletions.front());
    input().copyCompletions.clear();
    completion(posted);
    run();
  }
};

TEST_F(GetFileTest, TheCopiedFilesAreSentInPasteboardOrderAndNotMirroredAsClipboard) {
  const HostClientID id = clearedClient();
  const HostClientID other = clearedClient();
  LogCapture log;
  ask(id);
  bench.scheduler.advance(0.2);
  EXPECT_TRUE(bench.neighbours.fileSend->sends.empty()) << "nothing copied yet";

  pasteboard().count += 1;
  pasteboard().files = {"/home/anna/b.txt", "/home/anna/a.txt"};
  bench.scheduler.advance(0.1);

  ASSERT_EQ(bench.neighbours.fileSend->sends.size(), 1u);
  const auto& send = bench.neighbours.fileSend->sends[0];
  EXPECT_EQ(send.client, id);
  EXPECT_EQ(send.files, pasteboard().files);
  EXPECT_EQ(send.purpose, FileOfferPurpose::userFile);
  EXPECT_EQ(journal().count("pasteboard.ignoreOwnWrite"), 1u) << "the copy is not clipboard text for others";
  EXPECT_TRUE(sentOnLAN<msg::ClipboardText>(other).empty());
  EXPECT_EQ(log.count("client=" + id.shortID() + " getFile — sending 2 file(s)"), 1u);
  EXPECT_TRUE(statuses(id).empty());
}

struct NothingCopiedCase {
  const char* name;
  std::optional<std::string> frontApp;
  bool posted;
  std::string text;
};

class GetFileNothingCopiedTest : public GetFileTest, public ::testing::WithParamInterface<NothingCopiedCase> {};

TEST_P(GetFileNothingCopiedTest, AfterOneAndAHalfSecondsTheClientIsToldWhy) {
  const auto& c = GetParam();
  const HostClientID id = clearedClient();
  bench.neighbours.frontmostApps->frontName = c.frontApp;
  LogCapture log;
  ask(id, c.posted);

  bench.scheduler.advance(1.4);
  EXPECT_TRUE(statuses(id).empty()) << "still looking";
  bench.scheduler.advance(0.15);
  ASSERT_EQ(statuses(id).size(), 1u);
  const auto status = statuses(id)[0];
  EXPECT_EQ(status.transferID, TavrelConstants::noTransferID);
  EXPECT_EQ(status.state, FileTransferState::rejected);
  EXPECT_EQ(status.bytesReceived, 0u);
  EXPECT_EQ(status.message, c.text);
  EXPECT_EQ(log.count("getFile — nothing copied (⌘C→" + c.frontApp.value_or("another app") +
                      " posted=" + (c.posted ? "1" : "0") + " count=0 hasFiles=0)"),
            1u);
  bench.scheduler.advance(5);
  EXPECT_EQ(statuses(id).size(), 1u) << "one answer only";
  EXPECT_TRUE(bench.neighbours.fileSend->sends.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetFileNothingCopiedTest,
    ::testing::Values(
        NothingCopiedCase{"FrontAppCopiedNothing", "Text Editor", true,
                          "Nothing was copied — Ctrl+C went to Text Editor. Select the file there, then try again."},
        NothingCopiedCase{"NoFrontApp", std::nullopt, true,
                          "Nothing was copied — Ctrl+C went to another app. Select the file there, then try again."},
        NothingCopiedCase{"ChordNotPosted", "Text Editor", false,
                          "This computer could not send Ctrl+C. Check the Keyboard and Mouse step in Add a Device."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GetFileTest, CopiedTextIsNotAFile) {
  const HostClientID id = clearedClient();
  LogCapture log;
  ask(id);
  pasteboard().count += 1;  // text, no files
  bench.scheduler.advance(0.1);
  ASSERT_EQ(statuses(id).size(), 1u);
  EXPECT_EQ(statuses(id)[0].message, "That isn’t a file. Select one in the file manager and try again.");
  EXPECT_EQ(journal().count("pasteboard.ignoreOwnWrite"), 1u);
  EXPECT_EQ(log.count("getFile — pasteboard holds no files"), 1u);
}

TEST_F(GetFileTest, AClientThatLeftWhileLookingGetsNothing) {
  const HostClientID id = clearedClient();
  ask(id);
  lanRemoved(id);
  pasteboard().count += 1;
  pasteboard().files = {"/home/anna/a.txt"};
  bench.scheduler.advance(2);
  EXPECT_TRUE(bench.neighbours.fileSend->sends.empty());
  EXPECT_TRUE(statuses(id).empty());
  EXPECT_EQ(journal().count("pasteboard.fileURLs"), 0u);
}

// Clipboard text to one client: the mirror lane for a LAN client that takes it there.
TEST_F(ClientRequestsTest, ClipboardTextTakesTheMirrorLaneOnlyForALANClientWithThatFeature) {
  const HostClientID lane = clearedClient();
  const HostClientID plain = clearedClient();
  bench.onMain([&] {
    service().clientSession(lane).setFeatures(ClientFeatures::clipboardOnFileLane);
  });
  const HostClientID remote = bench.addP2PClient();
  bench.authorize(remote);
  bench.onMain([&] {
    service().clientSession(remote).setFeatures(ClientFeatures::clipboardOnFileLane);
  });
  bench.neighbours.pipelines.at(remote)->hasVideoRoute = true;

  onMain([&] { bench.neighbours.clipboardSync->onOutboundText("copied"); });

  const auto& mirrored = bench.neighbours.clipboardMirrorLane->mirrored;
  ASSERT_EQ(mirrored.size(), 1u);
  EXPECT_EQ(mirrored[0], std::make_pair(lane, std::string("copied")));
  EXPECT_TRUE(sentOnLAN<msg::ClipboardText>(lane).empty());
  EXPECT_EQ(sentOnLAN<msg::ClipboardText>(plain).size(), 1u);
  std::size_t overP2P = 0;
  for (const auto& sent : bench.neighbours.p2p->sent)
    if (sent.client == remote && sent.message.getIf<msg::ClipboardText>()) ++overP2P;
  EXPECT_EQ(overP2P, 1u) << "the same feature over peer-to-peer is a message";
}

// The diagnostics log: the client's span of the session log, else an export since it connected.
class DiagnosticsLogTest : public ClientRequestsTest {
 protected:
  std::filesystem::path file(const std::string& name, std::size_t size) {
    const auto path = dir_ / name;
    std::ofstream(path) << std::string(size, 'l');
    return path;
  }
  TempDir dir_;
};

TEST_F(DiagnosticsLogTest, TheClientsSpanOfTheSessionLogIsSentAsADiagnosticsLog) {
  const HostClientID id = clearedClient();
  bench.onMain([&] { service().clientSession(id).setLogMark(4096); });
  bench.neighbours.sessionLogs->liveLog = file("session.log", 1234);
  int exports = 0;
  sessions->exportDiagnosticsLog = [&](auto, auto, auto) -> std::optional<std::filesystem::path> {
    ++exports;
    return std::nullopt;
  };
  LogCapture log;
  lanMessage(id, msg::RequestDiagnosticsLog{}, true);

  EXPECT_EQ(journal().count("sessionLogs.currentSessionLog 4096"), 1u);
  EXPECT_EQ(exports, 0);
  ASSERT_EQ(bench.neighbours.fileSend->sends.size(), 1u);
  EXPECT_EQ(bench.neighbours.fileSend->sends[0].files, std::vector<std::filesystem::path>{dir_ / "session.log"});
  EXPECT_EQ(bench.neighbours.fileSend->sends[0].purpose, FileOfferPurpose::diagnosticsLog);
  EXPECT_EQ(log.count("client=" + id.shortID() + " diagnosticsLog sending session.log bytes=1234 export=0ms"), 1u);
}

TEST_F(DiagnosticsLogTest, WithoutASessionLogAnExportSinceTheConnectionIsSentElseNothing) {
  const HostClientID id = clearedClient();
  bench.onMain([&] {
    service().customHostDisplayName.set("Anna’s Desk");
    service().clientSession(id).setConnectedAt(1234.5);
  });
  std::vector<std::string> asked;
  std::optional<std::filesystem::path> exported = file("Tavrel-export.log", 10);
  sessions->exportDiagnosticsLog = [&](std::string_view app, std::string_view device,
                                       std::optional<double> since) -> std::optional<std::filesystem::path> {
    asked.push_back(std::string(app) + "|" + std::string(device) + "|" + (since ? std::to_string(*since) : "all"));
    return exported;
  };
  lanMessage(id, msg::RequestDiagnosticsLog{}, true);
  EXPECT_EQ(asked, std::vector<std::string>{"Tavrel (Linux)|Anna’s Desk|1234.500000"}) << "the export starts at the connection";
  ASSERT_EQ(bench.neighbours.fileSend->sends.size(), 1u);
  EXPECT_EQ(bench.neighbours.fileSend->sends[0].files[0].filename(), "Tavrel-export.log");

  exported.reset();
  LogCapture log;
  lanMessage(id, msg::RequestDiagnosticsLog{}, true);
  EXPECT_EQ(bench.neighbours.fileSend->sends.size(), 1u);
  EXPECT_EQ(log.count("client=" + id.shortID() + " diagnosticsLog unavailable — no session log and no export"), 1u);
}

TEST_F(ClientRequestsTest, InstalledAppsAreReadOffTheMainActorAndSentToTheAskingClient) {
  const HostClientID id = clearedClient();
  const HostClientID other = clearedClient();
  bench.neighbours.frontmostApps->installed = {{"org.example.Editor", "Editor", std::nullopt},
                                               {"org.example.Mail", "Mail", std::nullopt}};
  lanMessage(id, msg::RequestInstalledApps{}, true);
  const auto sent = sentOnLAN<msg::HostInstalledApps>(id);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].apps, bench.neighbours.frontmostApps->installed);
  EXPECT_TRUE(sentOnLAN<msg::HostInstalledApps>(other).empty());
}

TEST_F(ClientRequestsTest, AnAppIconIsSentOnceDrawnAndNotToAClientThatLeftMeanwhile) {
  const HostClientID id = clearedClient();
  auto& apps = *bench.neighbours.frontmostApps;
  apps.holdIcons = true;
  lanMessage(id, msg::RequestAppIcon{"org.example.Editor"}, true);
  EXPECT_TRUE(sentOnLAN<msg::HostAppIcon>(id).empty()) << "nothing before it is drawn";
  ASSERT_EQ(apps.heldIcons.size(), 1u);
  apps.heldIcons[0].settle(Bytes{0x89, 'P', 'N', 'G'});
  run();
  EXPECT_EQ(sentOnLAN<msg::HostAppIcon>(id),
            (std::vector<msg::HostAppIcon>{{"org.example.Editor", Bytes{0x89, 'P', 'N', 'G'}}}));

  lanMessage(id, msg::RequestAppIcon{"org.example.Mail"}, true);
  ASSERT_EQ(apps.heldIcons.size(), 2u);
  onMain([&] { service().removeClient(id); });
  apps.heldIcons[1].settle(Bytes{0x89});
  run();
  EXPECT_EQ(sentOnLAN<msg::HostAppIcon>(id).size(), 1u);
}

}  // namespace
}  // namespace tavrel::testing
