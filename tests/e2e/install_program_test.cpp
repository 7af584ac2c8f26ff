// `cmake --install` of this build tree into a temporary prefix: the tree a person gets, and the
// host run from it, which names the installed programs in the entries it writes for the desktop
// and in the command it prints for the client.
#include <signal.h>

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/system/process_table.h"
#include "tests/e2e/program_runs.h"
#include "tests/support/child_process.h"
#include "tests/support/folder_watch.h"
#include "tests/support/missing_part.h"
#include "tests/support/private_mutter.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kAppID = "quolm.tavrel.Host";

// The value of `key` in a desktop entry's [Desktop Entry] group.
std::optional<std::string> entryValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

// A program's path as an Exec value: quoted, as the format asks of a path that holds a space.
std::string quotedExec(const fs::path& program) { return "\"" + program.string() + "\""; }

// What desktop-file-validate says of `entry`; empty when it passes.
std::string validationProblems(const fs::path& entry) {
  const auto result = runCommand({"desktop-file-validate", entry.string()});
  if (result.exitCode == 0 && result.output.empty()) return "";
  return result.summary() + result.output;
}

class InstallProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir;
    // A space in the prefix: every path written for the desktop must be quoted where its
    // format asks.
    prefix_ = folder_->path() / "installed prefix";
    install_ = runCommand({TAVREL_CMAKE_COMMAND, "--install", TAVREL_BUILD_DIR, "--prefix", prefix_.string()}, {},
                          300.0);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  void SetUp() override {
    if (runCommand({"sh", "-c", "command -v desktop-file-validate"}).exitCode != 0) {
      const char* why = "desktop-file-validate (desktop-file-utils) is not installed";
      if (runningUnderContinuousIntegration()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    ASSERT_EQ(install_.exitCode, 0) << install_.summary() << install_.output;
  }

  static fs::path installed(const std::string& relative) { return prefix_ / relative; }

  static inline TempDir* folder_ = nullptr;
  static inline fs::path prefix_;
  static inline CommandResult install_;
};

TEST_F(InstallProgram, ThePrefixHoldsRunnableProgramsTheirPagesTheEntryAndTheIcon) {
  // Each program with an option its --help names, which its man page must carry too.
  struct Case {
    std::string program;
    std::string option;
  };
  const Case cases[] = {{"tavrel-host", "--headless"},
                        {"tavrel-client", "--identity"},
                        {"tavrel-relay", "--token-file"},
                        {"tavrel-relauncher", "--report-wait"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // A sanitizer build spends seconds before main, and more on a loaded machine.
    const auto help = runCommand({installed("bin/" + c.program).string(), "--help"}, {},
                                 std::chrono::duration<double>(kProgramWait).count());
    EXPECT_EQ(help.exitCode, 0) << help.summary();
    EXPECT_TRUE(help.output.starts_with("usage: " + c.program)) << help.output;
    EXPECT_NE(help.output.find(c.option), std::string::npos) << help.output;

    const std::string page = readFile(installed("share/man/man1/" + c.program + ".1"));
    std::string title = c.program;
    for (char& letter : title) letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    EXPECT_NE(page.find(".TH " + title + " \"1\""), std::string::npos) << page.substr(0, 300);
    // help2man escapes each '-' of an option.
    std::string escaped;
    for (char letter : c.option) escaped += letter == '-' ? std::string("\\-") : std::string(1, letter);
    EXPECT_NE(page.find(escaped), std::string::npos) << page;
  }

  const fs::path entry = installed("share/applications/" + std::string(kAppID) + ".desktop");
  const std::string text = readFile(entry);
  EXPECT_EQ(validationProblems(entry), "");
  EXPECT_EQ(entryValue(text, "Exec"), quotedExec(installed("bin/tavrel-host")));
  // The entry's icon is the one installed, by the name the entry gives it.
  ASSERT_EQ(entryValue(text, "Icon"), std::string(kAppID));
  const std::string icon = readFile(installed("share/icons/hicolor/scalable/apps/" + std::string(kAppID) + ".svg"));
  EXPECT_TRUE(icon.starts_with("<svg")) << icon.substr(0, 100);
  EXPECT_NE(icon.find("viewBox=\"0 0 128 128\""), std::string::npos);
}

TEST_F(InstallProgram, TheInstalledHostNamesTheInstalledPrograms) {
  auto xvfb = XvfbServer::start();
  if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path autostart = home / "config" / "autostart";
  fs::create_directories(autostart);
  // The user's service manager is never touched: a systemctl that answers as on a machine
  // without one, so the relaunch helper is registered by an autostart entry.
  const fs::path tools = dir / "tools";
  fs::create_directories(tools);
  std::ofstream(tools / "systemctl") << "#!/bin/sh\necho 'Failed to connect to bus: No medium found' >&2\nexit 1\n";
  fs::permissions(tools / "systemctl", fs::perms::owner_all);

  HostProgram host(home, dir.path(),
                   {.display = xvfb->displayName(),
                    .windowed = true,
                    .environment = {"QT_QUICK_BACKEND=software",
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-session-bus").string(),
                                    "PATH=" + tools.string() + ":" + std::getenv("PATH")},
                    .program = installed("bin/tavrel-host").string()});
  ASSERT_TRUE(host.started());
  // The helper the host starts outlives it: ended by its pid whatever the test's outcome.
  struct HelperEnd {
    fs::path home;
    ~HelperEnd() {
      for (const auto& helper : ProcessTable::withProgramName("tavrel-relauncher")) {
        if (ProcessTable::variable(helper.environment, "TAVREL_HOME") == home.string()) ::kill(helper.pid, SIGTERM);
      }
    }
  } helperEnd{home};
  ASSERT_TRUE(host.port()) << host.log();

  // The command the terminal gives for a phone names the installed client.
  EXPECT_TRUE(host.outShows(installed("bin/tavrel-client").string() + " 127.0.0.1 ")) << host.out();

  // The relaunch helper beside the installed host is registered, by its installed path.
  ASSERT_TRUE(host.logShows("crash relaunch agent registered as an autostart entry")) << host.log();
  const fs::path helperEntry = autostart / "quolm.TavrelMac.relaunch.desktop";
  EXPECT_EQ(entryValue(readFile(helperEntry), "Exec"), quotedExec(installed("bin/tavrel-relauncher")));
  EXPECT_EQ(validationProblems(helperEntry), "");

  // Open at Login, as its switch in Settings turns it on, names the installed host.
  const fs::path loginEntry = autostart / "tavrel-host.desktop";
  host.type("settings press setOpenAtLogin 1");
  FolderWatch written(autostart);
  ASSERT_TRUE(written.until([&] { return fs::exists(loginEntry); }, kProgramWait)) << host.log();
  EXPECT_EQ(entryValue(readFile(loginEntry), "Exec"), quotedExec(installed("bin/tavrel-host")));
  EXPECT_EQ(validationProblems(loginEntry), "");
  EXPECT_EQ(host.terminate(), 0) << host.log();
}

}  // namespace
}  // namespace tavrel::testing
