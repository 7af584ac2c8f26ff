#include "host/services/host_issue_report.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/manual_scheduler.h"
#include "platform/mail/sim/sim_mail_composer.h"
#include "platform/reveal/sim/sim_file_revealer.h"
#include "platform/urlopen/sim/sim_url_opener.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

const TavrelSupport::Facts kReportFacts{"0.1.0 (7)", "Debian GNU/Linux 12 (bookworm)", "ThinkPad X1"};

// A report on one scheduler with simulated mail, opener and file manager; the run export is a
// file the fake writes, the staging hands the files back as they are.
class HostIssueReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostIssueReport::Environment env;
    env.mainActor = &scheduler;
    env.background = background.get();
    env.localMacName = [] { return std::string("anna-laptop"); };
    env.address = [] { return std::string("support@tavrel.example"); };
    env.facts = [] { return kReportFacts; };
    env.composer = composer;
    env.urlOpener = opener;
    env.revealer = revealer;
    env.onFilesKept = [this](const std::vector<fs::path>& files) { kept.push_back(files); };
    env.logs.sessionMarker = [] { return 100.0; };
    env.logs.exportRun = [this](std::string_view, std::string_view)
        -> std::expected<fs::path, DiagnosticsLogExporter::ExportError> {
      ++exports;
      if (exportFails) return std::unexpected(DiagnosticsLogExporter::ExportError{});
      const auto file = dir.path() / ("run-" + std::to_string(exports) + ".log");
      std::ofstream(file) << "run\n";
      return file;
    };
    env.logs.prepare = [this](const std::vector<TavrelSupport::File>& files) {
      std::vector<fs::path> urls;
      for (const auto& file : files) urls.push_back(file.url);
      for (const auto& extra : extraStaged) urls.push_back(extra);
      return urls;
    };
    env.logs.now = [] { return 200.0; };
    report = HostIssueReport::make(std::move(env));
  }
  void prepare(std::optional<std::string> customName = std::nullopt) {
    scheduler.post([this, customName] { report->prepare({customName, nullptr}); });
  }

  testing::TempDir dir;
  ManualScheduler scheduler;
  std::unique_ptr<SerialExecutor> background = scheduler.makeQueue("quolm.tavrel.report");
  std::shared_ptr<SimMailComposer> composer = std::make_shared<SimMailComposer>();
  std::shared_ptr<SimUrlOpener> opener = std::make_shared<SimUrlOpener>();
  std::shared_ptr<SimFileRevealer> revealer = std::make_shared<SimFileRevealer>();
  int exports = 0;
  bool exportFails = false;
  std::vector<fs::path> extraStaged;
  std::vector<std::vector<fs::path>> kept;
  std::shared_ptr<HostIssueReport> report;
  testing::LogCapture log;
};

TEST_F(HostIssueReportTest, TwoQuickStartsMakeOneMail) {
  std::vector<bool> seen;
  auto observation = report->isPreparing().observe([&] { seen.push_back(report->isPreparing().get()); });
  prepare();
  prepare();
  scheduler.runUntilIdle();
  EXPECT_EQ(exports, 1);
  ASSERT_EQ(composer->composed().size(), 1u);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_FALSE(report->isPreparing().get());

  // Once done, a new start makes a new mail.
  prepare();
  scheduler.runUntilIdle();
  EXPECT_EQ(composer->composed().size(), 2u);
}

TEST_F(HostIssueReportTest, TheMailNamesTheHostAndCarriesTheLogs) {
  prepare();
  scheduler.runUntilIdle();
  ASSERT_EQ(composer->composed().size(), 1u);
  const MailDraft mail = composer->composed().front();
  EXPECT_EQ(mail.recipients, std::vector<std::string>{"support@tavrel.example"});
  EXPECT_EQ(mail.subject, "Tavrel support — Tavrel (Linux) 0.1.0 (7)");
  // Without a custom name the device label is the local name.
  EXPECT_EQ(mail.body, TavrelSupport::body("Tavrel (Linux)", "anna-laptop", TavrelSupport::Kind::issue, std::nullopt, kReportFacts));
  EXPECT_EQ(mail.attachments, std::vector<fs::path>{dir.path() / "run-1.log"});
  EXPECT_EQ(log.lines("TavrelMac:report"), std::vector<std::string>{"TavrelMac:report gathered 1 log file(s)"});

  prepare("Studio");
  scheduler.runUntilIdle();
  EXPECT_NE(composer->composed().back().body.find("ThinkPad X1 · Studio"), std::string::npos);
}

TEST_F(HostIssueReportTest, AFailedExportIsLoggedAndTheMailStillOpens) {
  exportFails = true;
  prepare();
  scheduler.runUntilIdle();
  EXPECT_EQ(log.lines("TavrelMac:report"),
            std::vector<std::string>{"TavrelMac:report gathered 0 log file(s) — Couldn’t read the log (could not "
                                     "write the export file). You can still send this without it."});
  ASSERT_EQ(composer->composed().size(), 1u);
  EXPECT_TRUE(composer->composed().front().attachments.empty());
}

TEST_F(HostIssueReportTest, WithoutAMailProgramTheLogsAreShownInTheFileManager) {
  composer->setFailure(MailComposeError::unavailable);
  extraStaged = {dir.path() / "Tavrel-Client-logs.zip"};
  prepare();
  scheduler.runUntilIdle();
  const std::vector<fs::path> files{dir.path() / "run-1.log", dir.path() / "Tavrel-Client-logs.zip"};
  EXPECT_EQ(revealer->revealed(), std::vector<std::vector<fs::path>>{files});
  // Where the files are is said, for a person to send them another way.
  EXPECT_EQ(kept, std::vector<std::vector<fs::path>>{files});
  EXPECT_EQ(log.lines("TavrelMac:report"),
            (std::vector<std::string>{"TavrelMac:report gathered 2 log file(s)",
                                      "TavrelMac:report files kept at " + files[0].string() + ", " + files[1].string(),
                                      "TavrelMac:report no mail account — revealed the logs in the Finder"}));
  // The mailto link went to the opener, as the fallback for the mail itself.
  ASSERT_EQ(opener->opened().size(), 1u);
  EXPECT_TRUE(opener->opened().front().starts_with("mailto:support@tavrel.example?subject="));

  // The window says it too, with the folder, since a file manager may not come up; Show in
  // Folder reveals the same files again, and the next report starts without the old notice.
  const auto notice = report->notice().get();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->folder, dir.path());
  EXPECT_EQ(notice->text, "No mail program opened. The report is in " + dir.path().string() +
                              " \u2014 send it to support@tavrel.example.");
  scheduler.post([this] { report->showInFolder(); });
  scheduler.runUntilIdle();
  EXPECT_EQ(revealer->revealed(), (std::vector<std::vector<fs::path>>{files, files}));
  composer->setFailure(std::nullopt);
  prepare();
  scheduler.runUntilIdle();
  EXPECT_FALSE(report->notice().get());
}

TEST_F(HostIssueReportTest, ARevealThatFailsIsNotReportedAsDone) {
  composer->setFailure(MailComposeError::refused);
  revealer->setAvailable(false);
  prepare();
  scheduler.runUntilIdle();
  EXPECT_EQ(kept.size(), 1u) << "the files are said also when no file manager shows them";
  EXPECT_EQ(log.lines("TavrelMac:report"),
            (std::vector<std::string>{"TavrelMac:report gathered 1 log file(s)",
                                      "TavrelMac:report files kept at " + (dir.path() / "run-1.log").string(),
                                      "TavrelMac:report no mail account — could not reveal the logs: no file manager "
                                      "could show the files"}));
}

TEST_F(HostIssueReportTest, NoMailAndNoFilesRevealsNothing) {
  composer->setFailure(MailComposeError::unavailable);
  exportFails = true;
  prepare();
  scheduler.runUntilIdle();
  EXPECT_TRUE(revealer->revealed().empty());
  EXPECT_EQ(log.lines("TavrelMac:report").size(), 1u);
}

}  // namespace
}  // namespace tavrel
