#include "platform/system/process_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/clock.h"
#include "tests/support/child_process.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

// A copy of sleep under a name of the test's own, so that only the test's processes match.
std::filesystem::path privateProgram(const testing::TempDir& dir, const std::string& name) {
  const auto program = dir / name;
  std::filesystem::copy_file(*testing::programPath("sleep"), program);
  return program;
}

TEST(ProcessTable, ShowsARunningProgramAsItWasStarted) {
  testing::TempDir dir;
  const auto program = privateProgram(dir, "tavrel-table-sleeper");
  const double before = Clock::system().wallNow();
  auto child = testing::ChildProcess::start({program.string(), "30"}, {"TAVREL_TABLE_MARK=on"});
  ASSERT_TRUE(child);

  // The child is forked and then execs: until it has, it is not yet the program.
  std::vector<ProcessEntry> found;
  ASSERT_TRUE(testing::waitUntil(
      [&] { return !(found = ProcessTable::withProgramName("tavrel-table-sleeper")).empty(); }));
  ASSERT_EQ(found.size(), 1u);
  const ProcessEntry& entry = found.front();
  EXPECT_EQ(entry.pid, child->pid());
  EXPECT_EQ(entry.executable, program.string());
  EXPECT_EQ(entry.arguments, (std::vector<std::string>{program.string(), "30"}));
  EXPECT_EQ(ProcessTable::variable(entry.environment, "TAVREL_TABLE_MARK"), "on");
  EXPECT_EQ(entry.directory, std::filesystem::current_path().string());
  // The boot time behind it is known to the second.
  EXPECT_NEAR(entry.launched, before, 2.0);
  EXPECT_EQ(ProcessTable::entry(child->pid()), entry);

  child->stop();
  EXPECT_TRUE(ProcessTable::withProgramName("tavrel-table-sleeper").empty());
  EXPECT_FALSE(ProcessTable::entry(child->pid()));
}

TEST(ProcessTable, ReadsOneVariableOfAnEnvironment) {
  const std::vector<std::string> environment = {"HOME=/home/a", "TAVREL_HOMEX=1", "TAVREL_HOME=", "EMPTY"};
  EXPECT_EQ(ProcessTable::variable(environment, "HOME"), "/home/a");
  EXPECT_EQ(ProcessTable::variable(environment, "TAVREL_HOME"), "");
  EXPECT_EQ(ProcessTable::variable(environment, "EMPTY"), std::nullopt);
  EXPECT_EQ(ProcessTable::variable(environment, "PATH"), std::nullopt);
}

}  // namespace
}  // namespace tavrel
