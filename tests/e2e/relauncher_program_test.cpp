// The relaunch helper program with real processes: a small stand-in host that crashes on
// request, and then the host program itself.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/process_table.h"
#include "tests/e2e/program_runs.h"
#include "tests/support/child_process.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr std::string_view kStandIn = "tavrel-crash-test-host";

// tavrel-relauncher watching the copies of one program in one private home; its log in a file.
// Ending it first and then every copy it reopened, by pid, leaves nothing behind.
class RelauncherRun {
 public:
  RelauncherRun(const fs::path& home, const std::string& hostName, double reportWait = 3.0)
      : log_(home / "relauncher.log"), watch_(home) {
    const std::string command = std::string("exec ") + TAVREL_RELAUNCHER_PROGRAM + " --host-name " +
                                shellQuoted(hostName) + " --report-wait " + std::to_string(reportWait) +
                                " --discovery-interval 0.5 2>" + shellQuoted(log_.string());
    process_ = ChildProcess::start({"sh", "-c", command}, {"TAVREL_HOME=" + home.string(), "TAVREL_LOG_STDERR=1"});
  }
  ~RelauncherRun() { stop(); }

  bool started() const { return process_.has_value(); }
  std::string log() const { return readFile(log_); }
  // The first whole line that holds `part`, once the helper has written it.
  std::optional<std::string> line(const std::string& part, seconds deadline = seconds(90)) const {
    return watch_.until(
        [&]() -> std::optional<std::string> {
          const std::string text = log();
          const auto at = text.find(part);
          if (at == std::string::npos) return std::nullopt;
          const auto start = text.rfind('\n', at);
          const auto end = text.find('\n', at);
          if (end == std::string::npos) return std::nullopt;
          return text.substr(start == std::string::npos ? 0 : start + 1,
                             end - (start == std::string::npos ? 0 : start + 1));
        },
        deadline);
  }
  // Whether it has reopened `count` copies by the deadline.
  bool reopens(std::size_t count, seconds deadline = seconds(90)) const {
    return watch_.until([&] { return reopened().size() >= count; }, deadline);
  }
  // The copies it reopened, in order.
  std::vector<int> reopened() const {
    std::vector<int> pids;
    const std::string text = log();
    static const std::regex reopen("relaunch reopened pid=(\\d+)");
    for (std::sregex_iterator it(text.begin(), text.end(), reopen), end; it != end; ++it)
      pids.push_back(std::stoi((*it)[1]));
    return pids;
  }
  void stop() {
    if (!process_) return;
    process_->stop();
    process_.reset();
    for (int pid : reopened()) ::kill(pid, SIGKILL);
  }

 private:
  fs::path log_;
  FolderWatch watch_;
  std::optional<ChildProcess> process_;
};

// The stand-in under its own name in the test's folder, so a test can take it away.
fs::path standIn(const TempDir& dir) {
  const fs::path program = dir / std::string(kStandIn);
  fs::copy_file(TAVREL_CRASH_TEST_HOST, program);
  return program;
}

EnvironmentOverrides homeOf(const TempDir& dir) { return {"TAVREL_HOME=" + dir.path().string()}; }

fs::path reportsOf(const TempDir& dir) { return dir / "state" / "tavrel" / "CrashReports"; }

// The file whose making tells the stand-in's copies to end as their mode says.
std::string goFile(const TempDir& dir) { return (dir / "go").string(); }
void go(const TempDir& dir) { std::ofstream(goFile(dir)) << "go"; }

TEST(RelauncherProgram, SegvAndAbortBringTheStandInBackWithItsReportNamed) {
  for (const std::string mode : {"segv", "abrt"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const fs::path program = standIn(dir);
    // Only the first copy crashes: it takes the file away.
    std::ofstream(dir / "crash-once") << "x";
    auto first = ChildProcess::start({program.string(), mode, goFile(dir), (dir / "crash-once").string()}, homeOf(dir));
    ASSERT_TRUE(first);
    const int pid = first->pid();
    RelauncherRun helper(dir.path(), std::string(kStandIn));
    ASSERT_TRUE(helper.line("relaunch watching tavrel-crash-test-host running=1"));
    go(dir);

    const auto named = helper.line("crash report ");
    ASSERT_TRUE(named) << helper.log();
    const std::string expected = "relaunch tavrel-crash-test-host pid=" + std::to_string(pid) + " crash report " +
                                 (reportsOf(dir) / std::string(kStandIn)).string() + "-" + std::to_string(pid) + "-";
    EXPECT_EQ(named->rfind(expected, 0), 0u) << *named;
    const auto crashedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(helper.line("relaunch reopened pid=")) << helper.log();
    // Found in the first look after the end: well within the 30 s a report is awaited.
    EXPECT_LT(std::chrono::steady_clock::now() - crashedAt, seconds(30));
    EXPECT_TRUE(helper.line("crashed \u2014 reopening " + program.string()));

    const auto reopened = helper.reopened();
    ASSERT_EQ(reopened.size(), 1u);
    // The helper says so once the copy execs, which may not have laid out its arguments yet.
    std::optional<ProcessEntry> copy;
    ASSERT_TRUE(waitUntil([&] { return (copy = ProcessTable::entry(reopened.front())).has_value(); }))
        << "the reopened copy runs";
    EXPECT_EQ(copy->executable, program.string());
    EXPECT_EQ(copy->arguments, (std::vector<std::string>{program.string(), mode, goFile(dir), (dir / "crash-once").string()}));
    EXPECT_EQ(ProcessTable::variable(copy->environment, "TAVREL_HOME"), dir.path().string());
    first->stop();
  }
}

TEST(RelauncherProgram, ACleanQuitIsNotReopened) {
  TempDir dir;
  const fs::path program = standIn(dir);
  auto first = ChildProcess::start({program.string(), "quit", goFile(dir)}, homeOf(dir));
  ASSERT_TRUE(first);
  const int pid = first->pid();
  RelauncherRun helper(dir.path(), std::string(kStandIn));
  ASSERT_TRUE(helper.line("running=1"));
  go(dir);
  // The helper's own decision, once the wait for a report is over.
  ASSERT_TRUE(helper.line("relaunch tavrel-crash-test-host pid=" + std::to_string(pid) +
                          " exited without a crash report \u2014 not reopening"))
      << helper.log();
  EXPECT_TRUE(helper.reopened().empty());
  EXPECT_EQ(helper.log().find("crashed \u2014 reopening"), std::string::npos);
}

// The host starts a helper at each launch: one already watching makes the next one leave at
// once instead of waiting on its lock.
TEST(RelauncherProgram, ASecondHelperLeavesWhileOneWatches) {
  TempDir dir;
  RelauncherRun helper(dir.path(), std::string(kStandIn));
  ASSERT_TRUE(helper.line("relaunch watching tavrel-crash-test-host")) << helper.log();
  const auto second = runCommand({TAVREL_RELAUNCHER_PROGRAM, "--host-name", std::string(kStandIn)},
                                 {"TAVREL_HOME=" + dir.path().string(), "TAVREL_LOG_STDERR=1"}, 60);
  EXPECT_FALSE(second.timedOut) << "it waited on the first helper's lock";
  EXPECT_EQ(second.exitCode, 0) << second.summary();
  EXPECT_NE(second.errors.find("relaunch tavrel-crash-test-host already watched by another helper"), std::string::npos)
      << second.summary();
}

TEST(RelauncherProgram, ACrashLoopStopsAfterThreeReopens) {
  TempDir dir;
  const fs::path program = standIn(dir);
  auto first = ChildProcess::start({program.string(), "segv", goFile(dir)}, homeOf(dir));
  ASSERT_TRUE(first);
  RelauncherRun helper(dir.path(), std::string(kStandIn));
  ASSERT_TRUE(helper.line("running=1"));
  go(dir);
  const auto stopped = helper.line("crashed again \u2014 3 reopens in 600s already, not reopening", seconds(60));
  ASSERT_TRUE(stopped) << helper.log();
  const auto reopened = helper.reopened();
  ASSERT_EQ(reopened.size(), 3u);
  EXPECT_NE(stopped->find("pid=" + std::to_string(reopened.back())), std::string::npos) << *stopped;
  // Each copy left its own report.
  std::set<std::string> reports;
  for (const auto& entry : fs::directory_iterator(reportsOf(dir))) reports.insert(entry.path().filename().string());
  EXPECT_EQ(reports.size(), 4u);
}

TEST(RelauncherProgram, AMissingProgramIsSaidWhenReopening) {
  TempDir dir;
  const fs::path program = standIn(dir);
  auto first = ChildProcess::start({program.string(), "segv", goFile(dir)}, homeOf(dir));
  ASSERT_TRUE(first);
  RelauncherRun helper(dir.path(), std::string(kStandIn));
  ASSERT_TRUE(helper.line("running=1"));
  // The program file is gone by the time the crashed copy would be reopened (taken away once
  // the copy has made its report folder, so it still names itself rightly).
  ASSERT_TRUE(waitUntil([&] { return fs::exists(reportsOf(dir)); }));
  fs::remove(program);
  go(dir);
  const auto failed = helper.line("relaunch reopen FAILED: ");
  ASSERT_TRUE(failed) << helper.log();
  EXPECT_EQ(*failed, "relaunch reopen FAILED: the program " + program.string() +
                         " is missing or may not be run: No such file or directory");
  EXPECT_TRUE(helper.reopened().empty());
}

// The host program itself: a fault and an abort each bring it back; the helper is not
// registered from a build folder, where it does not lie beside the host.
TEST(RelauncherProgram, TheHostComesBackAfterSegvAndAbort) {
  TempDir dir;
  HostProgram host(dir.path(), dir.path());
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(host.port()) << host.log();
  ASSERT_TRUE(host.logShows("crash relaunch agent not registered \u2014 tavrel-relauncher is not installed beside"));
  const auto copies = ProcessTable::withProgramName("tavrel-host");
  std::optional<int> first;
  for (const auto& copy : copies) {
    if (ProcessTable::variable(copy.environment, "TAVREL_HOME") == dir.path().string()) first = copy.pid;
  }
  ASSERT_TRUE(first);

  RelauncherRun helper(dir.path(), "tavrel-host", 30.0);
  ASSERT_TRUE(helper.line("relaunch watching tavrel-host running=1")) << helper.log();
  ASSERT_EQ(::kill(*first, SIGSEGV), 0);
  const auto named = helper.line("relaunch tavrel-host pid=" + std::to_string(*first) + " crash report ");
  ASSERT_TRUE(named) << helper.log();
  EXPECT_NE(named->find((reportsOf(dir) / "tavrel-host-").string() + std::to_string(*first) + "-"), std::string::npos);
  ASSERT_TRUE(helper.line("relaunch reopened pid=")) << helper.log();
  const int second = helper.reopened().front();
  std::optional<ProcessEntry> copy;
  ASSERT_TRUE(waitUntil([&] { return (copy = ProcessTable::entry(second)).has_value(); }));
  EXPECT_EQ(fs::path(copy->executable).filename(), "tavrel-host");
  ASSERT_FALSE(copy->arguments.empty());
  EXPECT_EQ(copy->arguments.back(), "--headless");

  // The reopened copy is the helper's own child: its abort is seen by its status and report.
  // Its log comes out where the helper's does; once it listens, its handlers are in place.
  ASSERT_TRUE(helper.line("listening on port")) << helper.log();
  ASSERT_EQ(::kill(second, SIGABRT), 0);
  ASSERT_TRUE(helper.line("relaunch tavrel-host pid=" + std::to_string(second) + " crash report ")) << helper.log();
  ASSERT_TRUE(helper.line("relaunch tavrel-host pid=" + std::to_string(second) + " crashed \u2014 reopening"));
  EXPECT_TRUE(helper.reopens(2)) << helper.log();
  helper.stop();
  host.kill();
}

}  // namespace
}  // namespace tavrel::testing
