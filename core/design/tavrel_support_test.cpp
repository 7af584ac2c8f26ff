#include "core/design/tavrel_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>

#include "base/manual_scheduler.h"
#include "core/logging/session_log_folders.h"
#include "core/logging/session_log_recorder.h"
#include "core/logging/tavrel_log_tee.h"
#include "platform/logstore/sim/fake_log_store.h"
#include "platform/mail/sim/sim_mail_composer.h"
#include "platform/storage/file_info.h"
#include "platform/urlopen/sim/sim_url_opener.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using SupportKind = TavrelSupport::Kind;
using SupportOutcome = TavrelSupport::ComposeOutcome;

constexpr std::int64_t kSupportMiB = 1'048'576;

// The Part's example machine: version 2.4 build 118, macOS 15.3.1 on a Mac14,3.
const TavrelSupport::Facts kSupportExample{"2.4 (118)", "macOS 15.3.1", "Mac14,3"};

// Runs `body` as a task of the main actor, and everything it starts.
template <class F>
void onSupportMain(ManualScheduler& scheduler, F body) {
  scheduler.post(std::move(body));
  scheduler.runUntilIdle();
}

TEST(TavrelSupportMail, SubjectAndBodyFollowTheTemplates) {
  struct Case {
    const char* name;
    SupportKind kind;
    std::optional<std::string> note;
    TavrelSupport::Facts facts;
    std::string subject;
    std::string body;
  };
  const std::string issuePrompt = "What happened?\n\n\nWhat did you expect instead?\n\n";
  const std::string suggestionPrompt = "What would you like Tavrel to do?\n\n\nWhat would you use it for?\n\n";
  const std::string marker = "—— please keep the lines below ——\n";
  const std::string closing =
      "\n\nAttached: recent Tavrel logs — device and connection details, nothing about your screen.";
  const Case cases[] = {
      {"the example issue", SupportKind::issue, std::nullopt, kSupportExample, "Tavrel support — Tavrel (Linux) 2.4 "
                                                                               "(118)",
       issuePrompt + marker + "Tavrel (Linux) 2.4 (118)\nmacOS 15.3.1\nMac14,3 · Studio" + closing},
      {"a suggestion ends with the device line", SupportKind::suggestion, std::nullopt, kSupportExample,
       "Tavrel suggestion — Tavrel (Linux) 2.4 (118)",
       suggestionPrompt + marker + "Tavrel (Linux) 2.4 (118)\nmacOS 15.3.1\nMac14,3 · Studio"},
      {"a note adds one line", SupportKind::suggestion, "dark mode please", kSupportExample,
       "Tavrel suggestion — Tavrel (Linux) 2.4 (118)",
       suggestionPrompt + marker + "Tavrel (Linux) 2.4 (118)\nmacOS 15.3.1\nMac14,3 · Studio\ndark mode please"},
      {"an issue with a note still closes", SupportKind::issue, "after sleep", kSupportExample,
       "Tavrel support — Tavrel (Linux) 2.4 (118)",
       issuePrompt + marker + "Tavrel (Linux) 2.4 (118)\nmacOS 15.3.1\nMac14,3 · Studio\nafter sleep" + closing},
      {"unknown versions", SupportKind::issue, std::nullopt,
       {TavrelSupport::versionString("", ""), "Debian GNU/Linux 12 (bookworm)", "Computer"},
       "Tavrel support — Tavrel (Linux) ? (?)",
       issuePrompt + marker + "Tavrel (Linux) ? (?)\nDebian GNU/Linux 12 (bookworm)\nComputer · Studio" + closing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TavrelSupport::subject("Tavrel (Linux)", c.kind, c.facts), c.subject);
    EXPECT_EQ(TavrelSupport::body("Tavrel (Linux)", "Studio", c.kind, c.note, c.facts), c.body);
  }
  // Labels are used as passed: no trimming.
  EXPECT_NE(TavrelSupport::body(" A ", " B ", SupportKind::suggestion, std::nullopt, kSupportExample).find(" A  2.4"),
            std::string::npos);
}

TEST(TavrelSupportMail, VersionAndSystemTexts) {
  EXPECT_EQ(TavrelSupport::versionString("0.1.0", "412"), "0.1.0 (412)");
  EXPECT_EQ(TavrelSupport::versionString("0.1.0", ""), "0.1.0 (?)");
  using Release = MachineFacts::OsRelease;
  struct Case {
    Release release;
    std::string text;
  };
  const Case cases[] = {
      {{"Debian GNU/Linux 12 (bookworm)", "Debian GNU/Linux", "12 (bookworm)", "12"}, "Debian GNU/Linux 12 (bookworm)"},
      {{"Debian GNU/Linux trixie/sid", "Debian GNU/Linux", std::nullopt, "13"}, "Debian GNU/Linux trixie/sid 13"},
      {{std::nullopt, "Fedora Linux", "40 (Workstation)", "40"}, "Fedora Linux 40 (Workstation)"},
      {{std::nullopt, "Arch Linux", std::nullopt, std::nullopt}, "Arch Linux"},
      {{}, "Linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(TavrelSupport::osString(c.release), c.text);
  EXPECT_FALSE(TavrelSupport::osString().empty());
  EXPECT_FALSE(TavrelSupport::hardwareModel().empty());
}

TEST(TavrelSupportMail, MailtoLinkEncodesEveryValue) {
  const auto url = TavrelSupport::mailtoURL("support@tavrel.example", "Tavrel (Linux)", "Studio", SupportKind::suggestion, kSupportExample);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "mailto:support@tavrel.example?subject=Tavrel%20suggestion%20%E2%80%94%20Tavrel%20%28Linux%29%202.4%20%28118%29"
            "&body=What%20would%20you%20like%20Tavrel%20to%20do%3F%0A%0A%0AWhat%20would%20you%20use%20it%20for%3F%0A%0A"
            "%E2%80%94%E2%80%94%20please%20keep%20the%20lines%20below%20%E2%80%94%E2%80%94%0A"
            "Tavrel%20%28Linux%29%202.4%20%28118%29%0AmacOS%2015.3.1%0AMac14%2C3%20%C2%B7%20Studio");
  EXPECT_TRUE(UrlOpener::isWellFormed(*url));

  // A label cannot add a recipient or a header: it stays inside the body's value.
  const auto sneaky = TavrelSupport::mailtoURL("support@tavrel.example", "x", "Desk&cc=evil@x.example\r\nBcc: y#z",
                                               SupportKind::issue, kSupportExample);
  ASSERT_TRUE(sneaky);
  EXPECT_EQ(sneaky->find("&cc="), std::string::npos);
  EXPECT_NE(sneaky->find("Desk%26cc%3Devil%40x.example%0D%0ABcc%3A%20y%23z"), std::string::npos);
  EXPECT_EQ(std::count(sneaky->begin(), sneaky->end(), '&'), 1);

  EXPECT_EQ(TavrelSupport::mailtoURL("support@x.example?cc=evil@x.example", "a", "b", SupportKind::issue, kSupportExample),
            std::nullopt);
}

TEST(TavrelSupportMail, OnlyPlainAddressesAreUsed) {
  for (const char* good : {"support@tavrel.example", "first.last+tag@mail.example.org"}) {
    EXPECT_TRUE(TavrelSupport::isPlainAddress(good)) << good;
  }
  for (const char* bad : {"", "support", "@x.example", "a@", "a@b@c.example", "-a@x.example", "a b@x.example",
                          "a@x.example?body=x", "a@x.example&cc=b", "a@localhost", "a@x%0A.example", "a,b@x.example"}) {
    EXPECT_FALSE(TavrelSupport::isPlainAddress(bad)) << bad;
  }
  EXPECT_TRUE(TavrelSupport::isPlainAddress(TavrelSupport::address()));
}

TEST(TavrelSupportMail, FootnotesName) {
  EXPECT_EQ(TavrelSupport::footnote(SupportKind::issue),
            "Attaches recent logs — device and connection details, nothing about your screen. Nothing is sent until "
            "you send it.");
  EXPECT_EQ(TavrelSupport::footnote(SupportKind::suggestion), "No logs, no diagnostics — just your message.");
}

class TavrelSupportComposeTest : public ::testing::Test {
 protected:
  TavrelSupport::Environment environment() {
    return {"support@tavrel.example", kSupportExample, composer, opener, &scheduler, background.get()};
  }
  std::optional<SupportOutcome> compose(TavrelSupport::Environment env, std::vector<fs::path> attachments,
                                 std::optional<std::string> note) {
    std::optional<SupportOutcome> outcome;
    onSupportMain(scheduler, [&, env] {
      TavrelSupport::openComposer(env, "Tavrel (Linux)", "Studio", attachments, SupportKind::issue, note,
                                  [&](SupportOutcome answer) { outcome = answer; });
    });
    return outcome;
  }

  ManualScheduler scheduler;
  std::unique_ptr<SerialExecutor> background = scheduler.makeQueue("quolm.tavrel.report");
  std::shared_ptr<SimMailComposer> composer = std::make_shared<SimMailComposer>();
  std::shared_ptr<SimUrlOpener> opener = std::make_shared<SimUrlOpener>();
};

TEST_F(TavrelSupportComposeTest, TheMailHelperTakesRecipientSubjectBodyAndFiles) {
  EXPECT_EQ(compose(environment(), {"/tmp/b.zip", "/tmp/a.log"}, "a note"), SupportOutcome::composed);
  ASSERT_EQ(composer->composed().size(), 1u);
  const MailDraft draft = composer->composed().front();
  EXPECT_EQ(draft.recipients, std::vector<std::string>{"support@tavrel.example"});
  EXPECT_EQ(draft.subject, "Tavrel support — Tavrel (Linux) 2.4 (118)");
  EXPECT_EQ(draft.body, TavrelSupport::body("Tavrel (Linux)", "Studio", SupportKind::issue, "a note", kSupportExample));
  EXPECT_EQ(draft.attachments, (std::vector<fs::path>{"/tmp/b.zip", "/tmp/a.log"}));
  EXPECT_TRUE(opener->opened().empty());

  EXPECT_EQ(compose(environment(), {}, std::nullopt), SupportOutcome::composed);
  EXPECT_TRUE(composer->composed().back().attachments.empty());
}

TEST_F(TavrelSupportComposeTest, WithoutAMailHelperTheMailtoLinkOpensWithoutTheNote) {
  composer->setFailure(MailComposeError::refused);
  EXPECT_EQ(compose(environment(), {"/tmp/a.log"}, "private note"), SupportOutcome::noMail);
  const auto link = TavrelSupport::mailtoURL("support@tavrel.example", "Tavrel (Linux)", "Studio", SupportKind::issue, kSupportExample);
  EXPECT_EQ(opener->opened(), std::vector<std::string>{*link});

  auto none = environment();
  none.composer = nullptr;
  EXPECT_EQ(compose(none, {}, std::nullopt), SupportOutcome::noMail);
  EXPECT_EQ(opener->opened().size(), 2u);

  // A bad mailbox reaches neither the helper nor the opener.
  auto bad = environment();
  bad.address = "-x@y.example";
  composer->setFailure(std::nullopt);
  EXPECT_EQ(compose(bad, {}, std::nullopt), SupportOutcome::noMail);
  EXPECT_TRUE(composer->composed().empty());
  EXPECT_EQ(opener->opened().size(), 2u);
}

// The budget walk: sizes in MiB, none when unreadable.
TEST(TavrelSupportLogs, RetainedLogsAreKeptWithinTheBudget) {
  using Sizes = std::vector<std::optional<std::int64_t>>;
  const auto mib = [](std::initializer_list<std::optional<double>> values) {
    Sizes out;
    for (const auto& v : values) out.push_back(v ? std::optional<std::int64_t>(static_cast<std::int64_t>(*v * kSupportMiB)) : std::nullopt);
    return out;
  };
  struct Case {
    const char* name;
    Sizes retained;
    Sizes run;
    std::size_t kept;
  };
  const Case cases[] = {
      {"5, 8, 1 with a 1 MiB run: the walk stops at 8", mib({5, 8, 1}), mib({1}), 1},
      {"a run export over the budget keeps none", mib({0.001, 1}), mib({12.5}), 0},
      {"exactly the budget fits", mib({11, 0}), mib({1}), 2},
      {"no run export: the whole budget", mib({12}), {}, 1},
      {"an unreadable run size counts 0", mib({12}), mib({std::nullopt}), 1},
      {"an unreadable file fits while the budget is not below 0", mib({std::nullopt, 6, std::nullopt}), mib({6}), 3},
      {"and not once it is below 0", mib({std::nullopt}), mib({13}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TavrelSupport::keptWithinBudget(c.retained, c.run), c.kept);
  }
}

// Gathering on one scheduler: the run export and the staging are fakes that record.
class TavrelSupportGatherTest : public ::testing::Test {
 protected:
  void TearDown() override {
    scheduler.runUntilIdle();
    recorder.reset();
    scheduler.runUntilIdle();
  }
  TavrelSupport::LogEnvironment environment() {
    TavrelSupport::LogEnvironment env;
    env.mainActor = &scheduler;
    env.background = background.get();
    env.sessionMarker = [] { return 1000.0; };
    env.exportRun = [this](std::string_view appLabel, std::string_view deviceLabel)
        -> std::expected<fs::path, DiagnosticsLogExporter::ExportError> {
      exportLabels.emplace_back(std::string(appLabel) + "|" + std::string(deviceLabel));
      if (exportFails) return std::unexpected(DiagnosticsLogExporter::ExportError{});
      return sized(dir.path() / "export" / "Tavrel-run.log", exportSize);
    };
    env.prepare = [this](const std::vector<TavrelSupport::File>& files) {
      staged = files;
      std::vector<fs::path> urls;
      for (const auto& file : files) urls.push_back(file.url);
      return urls;
    };
    env.now = [] { return 5000.0; };
    return env;
  }
  // A sparse file of `size` bytes, modified `age` seconds before the newest.
  fs::path sized(const fs::path& file, std::int64_t size, int age = 0) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "";
    fs::resize_file(file, static_cast<std::uintmax_t>(size));
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1) - std::chrono::seconds(age));
    return file;
  }
  struct Result {
    std::vector<fs::path> attachments;
    std::optional<std::string> failure;
  };
  Result gather(TavrelSupport::OwnProvider own, TavrelSupport::AdditionalProvider additional) {
    std::optional<Result> result;
    onSupportMain(scheduler, [&] {
      TavrelSupport::gatherAttachments(environment(), "Tavrel (Linux)", "Studio", origin, std::move(own),
                                       std::move(additional),
                                       [&](std::vector<fs::path> urls, std::optional<std::string> failure) {
                                         result = Result{std::move(urls), std::move(failure)};
                                       });
    });
    EXPECT_TRUE(result);
    return result.value_or(Result{});
  }
  TavrelSupport::File file(const char* name, SupportAttachments::Content content = SupportAttachments::Content::session) {
    return {dir.path() / name, origin, content, 1, std::nullopt};
  }
  // A recorder over the test's folders, with a fake log store and no live stream.
  void startRecorder() {
    SessionLogRecorder::Environment env;
    env.queues = &scheduler;
    env.folders = SessionLogFolders(dir.path() / "support");
    env.readRing = [this](std::uint64_t after, double since) { return ring.read(after, since); };
    env.setRingWake = [this](TavrelLogTee::Wake wake) { ring.setWake(std::move(wake)); };
    env.streamAvailable = [] { return false; };
    env.store = &store;
    env.temporaryDirectory = [this] { return dir.path() / "tmp"; };
    env.registersAsCurrent = false;
    recorder = SessionLogRecorder::make("Tavrel (Linux)", "TavrelMac", false, std::move(env));
    scheduler.runUntilIdle();
  }
  fs::path sessionLogs() const { return dir.path() / "support" / "Tavrel" / "SessionLogs"; }

  testing::TempDir dir;
  ManualScheduler scheduler;
  std::unique_ptr<SerialExecutor> background = scheduler.makeQueue("quolm.tavrel.report");
  SupportAttachments::Origin origin = SupportAttachments::Origin::host("Studio");
  std::int64_t exportSize = kSupportMiB;
  bool exportFails = false;
  std::vector<std::string> exportLabels;
  std::vector<TavrelSupport::File> staged;
  TavrelLogTee::State ring;
  FakeLogStore store;
  std::shared_ptr<SessionLogRecorder> recorder;
};

TEST_F(TavrelSupportGatherTest, WithoutProvidersTheRunExportAloneIsStaged) {
  const auto result = gather(nullptr, nullptr);
  EXPECT_EQ(result.attachments, std::vector<fs::path>{dir.path() / "export" / "Tavrel-run.log"});
  EXPECT_EQ(result.failure, std::nullopt);
  EXPECT_EQ(exportLabels, std::vector<std::string>{"Tavrel (Linux)|Studio"});
  EXPECT_EQ(staged, (std::vector<TavrelSupport::File>{
                        {dir.path() / "export" / "Tavrel-run.log", origin, SupportAttachments::Content::run, 1000.0,
                         std::nullopt}}));
}

TEST_F(TavrelSupportGatherTest, OwnAndAdditionalFilesAreJoinedAndTheOwnFailurePasses) {
  const auto result = gather(
      [&](std::move_only_function<void(TavrelSupport::Gathered)> done) {
        done({{file("own-1.log"), file("own-2.log")}, "Couldn’t read something"});
      },
      [&](std::move_only_function<void(std::vector<TavrelSupport::File>)> done) {
        // Answers later than the own provider: the order stays base first.
        scheduler.post([&, done = std::move(done)]() mutable { done({file("extra.log")}); });
      });
  EXPECT_EQ(result.attachments,
            (std::vector<fs::path>{dir.path() / "own-1.log", dir.path() / "own-2.log", dir.path() / "extra.log"}));
  EXPECT_EQ(result.failure, "Couldn’t read something");
  EXPECT_TRUE(exportLabels.empty());
}

TEST_F(TavrelSupportGatherTest, AFailingExportIsReportedAndTheRestStillGoes) {
  exportFails = true;
  const auto result = gather(nullptr, [&](std::move_only_function<void(std::vector<TavrelSupport::File>)> done) {
    done({file("extra.log")});
  });
  EXPECT_EQ(result.attachments, std::vector<fs::path>{dir.path() / "extra.log"});
  EXPECT_EQ(result.failure,
            "Couldn’t read the log (could not write the export file). You can still send this without it.");
}

TEST_F(TavrelSupportGatherTest, RetainedLogsNewestFirstWithinTheBudgetThenTheRun) {
  startRecorder();
  // Newest first: 5, 8 and 1 MiB; a 1 MiB run export. Only the first fits before the 8.
  const auto newest = sized(sessionLogs() / "TavrelSession-TavrelMac-Studio-2026-03-03T09-05-00.log", 5 * kSupportMiB, 0);
  sized(sessionLogs() / "TavrelSession-TavrelMac-Studio-2026-03-02T09-05-00.log", 8 * kSupportMiB, 10);
  sized(sessionLogs() / "TavrelSession-TavrelMac-Studio-2026-03-01T09-05-00.log", 1 * kSupportMiB, 20);
  std::optional<TavrelSupport::Gathered> gathered;
  onSupportMain(scheduler, [&] {
    TavrelSupport::retainedLogs(environment(), recorder, "Tavrel (Linux)", "Studio", origin,
                                [&](TavrelSupport::Gathered answer) { gathered = std::move(answer); });
  });
  ASSERT_TRUE(gathered);
  ASSERT_EQ(gathered->files.size(), 2u);
  EXPECT_EQ(gathered->files[0].url, newest);
  EXPECT_EQ(gathered->files[0].content, SupportAttachments::Content::session);
  EXPECT_EQ(gathered->files[0].start, SessionLogFolders::startDate(newest.filename().string()));
  EXPECT_EQ(gathered->files[1].content, SupportAttachments::Content::run);
  EXPECT_EQ(gathered->failure, std::nullopt);

  // An 8 MiB export leaves 4 MiB: not even the newest goes in. A failing one leaves the whole
  // budget to the retained logs: the newest goes in again.
  const auto retainedNow = [&] {
    std::optional<TavrelSupport::Gathered> answer;
    onSupportMain(scheduler, [&] {
      TavrelSupport::retainedLogs(environment(), recorder, "Tavrel (Linux)", "Studio", origin,
                                  [&](TavrelSupport::Gathered gathered) { answer = std::move(gathered); });
    });
    EXPECT_TRUE(answer);
    return answer.value_or(TavrelSupport::Gathered{});
  };
  exportSize = 8 * kSupportMiB;
  const auto big = retainedNow();
  ASSERT_EQ(big.files.size(), 1u);
  EXPECT_EQ(big.files[0].content, SupportAttachments::Content::run);
  exportFails = true;
  const auto failed = retainedNow();
  ASSERT_EQ(failed.files.size(), 1u);
  EXPECT_EQ(failed.files[0].url, newest);
  EXPECT_TRUE(failed.failure);
}

TEST_F(TavrelSupportGatherTest, ThePreviousRunSortsAmongTheSessionLogsByDate) {
  // A previous launch's run log that did not end cleanly, newer than the session log.
  const auto previous = sized(sessionLogs() / "Runs" / "TavrelRun-TavrelMac-2026-03-04T08-00-00.log", 100, 0);
  const auto session = sized(sessionLogs() / "TavrelSession-TavrelMac-Studio-2026-03-03T09-05-00.log", 100, 30);
  startRecorder();
  std::optional<TavrelSupport::Gathered> gathered;
  onSupportMain(scheduler, [&] {
    TavrelSupport::retainedLogs(environment(), recorder, "Tavrel (Linux)", "Studio", origin,
                                [&](TavrelSupport::Gathered answer) { gathered = std::move(answer); });
  });
  ASSERT_TRUE(gathered);
  ASSERT_EQ(gathered->files.size(), 3u);
  EXPECT_EQ(gathered->files[0].url, previous);
  EXPECT_EQ(gathered->files[0].content, SupportAttachments::Content::run);
  EXPECT_EQ(gathered->files[0].start, SessionLogFolders::startDate(previous.filename().string()));
  EXPECT_EQ(gathered->files[1].url, session);
  EXPECT_EQ(gathered->files[2].url, dir.path() / "export" / "Tavrel-run.log");
}

TEST_F(TavrelSupportGatherTest, SessionFileStartFallsBackToTheModificationDateThenNow) {
  const auto undated = sized(dir.path() / "undated.log", 10, 0);
  const auto file = TavrelSupport::sessionFile(undated, origin, 5000.0);
  const auto info = FileInfo::of(undated);
  ASSERT_TRUE(info);
  EXPECT_DOUBLE_EQ(file.start, info->modified() - kReferenceDateOffset);
  EXPECT_EQ(file.end, std::nullopt);
  EXPECT_EQ(TavrelSupport::sessionFile(dir.path() / "missing.log", origin, 5000.0).start, 5000.0);
}

TEST_F(TavrelSupportGatherTest, WithoutARecorderTheRunExportIsTheCurrentSessionLog) {
  std::optional<TavrelSupport::Gathered> gathered;
  onSupportMain(scheduler, [&] {
    TavrelSupport::currentSessionLog(environment(), nullptr, "Tavrel (Linux)", "Studio", origin,
                                     [&](TavrelSupport::Gathered answer) { gathered = std::move(answer); });
  });
  ASSERT_TRUE(gathered);
  ASSERT_EQ(gathered->files.size(), 1u);
  EXPECT_EQ(gathered->files[0].content, SupportAttachments::Content::run);
}

}  // namespace
}  // namespace tavrel
