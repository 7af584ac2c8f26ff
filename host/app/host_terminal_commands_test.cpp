#include "host/app/host_terminal_commands.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host/app/terminal_pairing_prompt.h"
#include "host/session/testing/session_bench.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

// The terminal of a host on a bench: what each command answered, line by line.
class HostTerminalCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bench.make();
    out = open_memstream(&buffer, &size);
    ASSERT_NE(out, nullptr);
    bench.onMain([&] { prompt = TerminalPairingPrompt::make(bench.service, bench.scheduler, quiet); });
  }
  void TearDown() override {
    bench.onMain([&] { prompt->stop(); });
    std::fclose(out);
    std::free(buffer);
    std::fclose(quiet);
  }

  // Runs one line and answers what it printed.
  std::string type(const std::string& line, HostTerminalCommands::Hooks hooks = {}) {
    std::fflush(out);
    const std::size_t before = size;
    bench.onMain([&] { HostTerminalCommands(bench.service, prompt, out, hooks).run(line); });
    std::fflush(out);
    return std::string(buffer + before, size - before);
  }

  testing::SessionBench bench;
  testing::TempDir dir;
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = nullptr;
  std::FILE* quiet = std::fopen("/dev/null", "w");
  std::shared_ptr<TerminalPairingPrompt> prompt;
};

TEST_F(HostTerminalCommandsTest, HelpListsTheCommandsAndAnUnknownOneIsSaidToBe) {
  const std::string help = type("help");
  for (const auto* command : {"\n  p ", "\n  a / d ", "\n  send PATH ", "\n  hide / show ", "\n  outlines on|off ",
                              "\n  logs ", "\n  r ", "\n  settings TAB ", "\n  settings texts TAB ",
                              "\n  settings press ACTION [VALUE] "}) {
    EXPECT_NE(help.find(command), std::string::npos) << command << " in\n" << help;
  }
  EXPECT_EQ(type("jump"), "unknown command \"jump\"; type help for the commands\n");
  EXPECT_EQ(type("send"), "send: give the file or folder to send: send PATH\n");
  EXPECT_EQ(type("hide now"), "unknown command \"hide now\"; type help for the commands\n");
  EXPECT_EQ(type("   "), "");
}

// Every command answers in one line, also when it does nothing: no device, no file, a send
// still going to a device.
TEST_F(HostTerminalCommandsTest, SendAnswersWhatItDidOrWhyNot) {
  const auto file = dir / "report.pdf";
  std::ofstream(file) << "pdf";
  EXPECT_EQ(type("send " + (dir / "missing.pdf").string()),
            "send: there is no file or folder at " + (dir / "missing.pdf").string() + "\n");
  EXPECT_EQ(type("send " + file.string()), "send: no device is connected to send report.pdf to\n");
  EXPECT_EQ(type("send /dev/null"), "send: /dev/null is neither a file nor a folder\n");

  const auto ada = bench.addLANClient();
  bench.authorize(ada);
  bench.name(ada, "Ada's Phone");
  const auto bob = bench.addLANClient();
  bench.authorize(bob);
  bench.name(bob, "Bob's Tablet");
  bench.neighbours.fileSend->busy.insert(bob);
  EXPECT_EQ(type("send " + file.string()),
            "send: sending report.pdf to Ada's Phone; not to Bob's Tablet, still sending the last file; send again "
            "once it is done\n");
  ASSERT_EQ(bench.neighbours.fileSend->sends.size(), 1u);
  EXPECT_EQ(bench.neighbours.fileSend->sends[0].client, ada);
  EXPECT_EQ(bench.neighbours.fileSend->sends[0].files, std::vector<std::filesystem::path>{file});

  bench.neighbours.fileSend->busy.clear();
  EXPECT_EQ(type("send " + dir.path().string()),
            "send: sending " + dir.path().filename().string() + " to Ada's Phone and Bob's Tablet\n");
  EXPECT_EQ(bench.neighbours.fileSend->sends.size(), 3u);
}

TEST_F(HostTerminalCommandsTest, SwitchesPairingLogsAndSettingsAnswerInOneLine) {
  EXPECT_EQ(type("hide"), "hide: Hide Screen is on\n");
  EXPECT_TRUE(bench.service->isCurtainEnabled.get());
  EXPECT_EQ(type("show"), "show: Hide Screen is off\n");
  EXPECT_FALSE(bench.service->isCurtainEnabled.get());
  EXPECT_EQ(type("outlines sideways"), "outlines: type outlines on or outlines off\n");
  EXPECT_EQ(type("outlines on"), "outlines: Outline What Each Device Sees is on\n");
  EXPECT_TRUE(bench.service->isOverlayEnabled.get());
  EXPECT_EQ(type("logs"), "logs: no device is connected\n");
  EXPECT_EQ(type("a"), "accept: no phone is waiting to pair\n");
  EXPECT_EQ(type("d"), "decline: no phone is waiting to pair\n");
  EXPECT_EQ(type("p"), "pair: the pairing window is open\n");
  EXPECT_EQ(type("p"), "pair: the pairing window is already open\n");
  EXPECT_EQ(type("r"), "report: this host cannot report a problem now\n");
  EXPECT_EQ(type("settings general"), "settings: this host has no windows (it runs in the terminal alone)\n");

  const auto client = bench.addLANClient();
  bench.name(client, "Ada's Phone");
  bench.onMain([&] {
    bench.service->pendingNearbyPairing.set(HostSessionService::NearbyPairingPrompt{client, "123 456", "Ada's Phone"});
  });
  EXPECT_EQ(type("p"), "pair: a phone is waiting to pair; type a (Accept) or d (Decline)\n");
  EXPECT_EQ(type("d"), "decline: Ada's Phone was told no\n");
  EXPECT_EQ(bench.service->pendingNearbyPairing.get(), std::nullopt);

  std::vector<HostTerminalCommands::SettingsTab> opened;
  std::vector<std::string> pressed;
  int reports = 0;
  HostTerminalCommands::Hooks hooks{
      .openSettings = [&](HostTerminalCommands::SettingsTab tab) { opened.push_back(tab); },
      .settingsTexts = [](const std::string& tab) { return std::vector<std::string>{"tab=" + tab}; },
      .pressSetting = [&](const std::string& action, const std::string& value) { pressed.push_back(action + ":" + value); },
      .reportProblem = [&] { ++reports; }};
  EXPECT_EQ(type("settings privacy", hooks), "settings: opened at privacy\n");
  EXPECT_EQ(opened, std::vector{HostTerminalCommands::SettingsTab::privacy});
  EXPECT_EQ(type("settings colours", hooks),
            "settings: no tab or verb \"colours\"; the tabs are general, devices, soundAndCamera, notifications, "
            "privacy, diagnostics\n");
  EXPECT_EQ(type("settings texts devices", hooks), "settings begin devices\nsettings tab=devices\nsettings end\n");
  EXPECT_EQ(type("settings press overlay on", hooks), "settings: pressed overlay\n");
  EXPECT_EQ(pressed, std::vector<std::string>{"overlay:on"});
  EXPECT_EQ(type("r", hooks), "report: gathering this computer's recent logs for a mail to support\n");
  EXPECT_EQ(reports, 1);
}

}  // namespace
}  // namespace tavrel
