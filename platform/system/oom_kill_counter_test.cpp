#include "platform/system/oom_kill_counter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

void writeCounterFixture(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(OomKillCounter, ReadsTheKeyOfAKernelCounterFile) {
  EXPECT_EQ(OomKillCounter::countIn("low 0\nhigh 0\nmax 3\noom 2\noom_kill 1\noom_group_kill 0\n", "oom_kill"),
            std::optional<std::uint64_t>(1));
  EXPECT_EQ(OomKillCounter::countIn("oom_kill_disable 0\nunder_oom 0\noom_kill 7", "oom_kill"),
            std::optional<std::uint64_t>(7));
  EXPECT_EQ(OomKillCounter::countIn("oom_kill_disable 0\n", "oom_kill"), std::nullopt);
  EXPECT_EQ(OomKillCounter::countIn("oom_kill x\n", "oom_kill"), std::nullopt);
}

// The process's own cgroup counts when the kernel keeps a count there, the memory controller's
// of cgroup v1 first; otherwise the whole system's.
TEST(OomKillCounter, CountsInTheProcesssCgroupElseInTheSystem) {
  struct Case {
    const char* name;
    std::string membership;
    std::vector<std::pair<std::string, std::string>> files;  // under the cgroup root
    std::string expected;                                     // relative to the test folder
  };
  const std::string vmstat = "nr_free_pages 1\noom_kill 40\n";
  const Case cases[] = {
      {"cgroup v2", "0::/user.slice/app-tavrel.scope\n",
       {{"user.slice/app-tavrel.scope/memory.events", "oom 1\noom_kill 1\n"}},
       "cgroup/user.slice/app-tavrel.scope/memory.events"},
      {"cgroup v1 memory beside a unified hierarchy",
       "5:cpu,cpuacct:/x\n4:memory:/box/one\n0::/\n",
       {{"memory/box/one/memory.oom_control", "oom_kill_disable 0\nunder_oom 0\noom_kill 2\n"},
        {"unified/memory.events", "oom 0\n"}},
       "cgroup/memory/box/one/memory.oom_control"},
      {"a kernel that counts in no cgroup", "0::/user.slice\n", {{"user.slice/memory.events", "oom 0\n"}},
       "proc/vmstat"},
      {"no cgroup readable", "", {}, "proc/vmstat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const OomKillCounter::Roots roots{dir / "proc", dir / "cgroup"};
    writeCounterFixture(dir / "proc" / "vmstat", vmstat);
    if (!c.membership.empty()) writeCounterFixture(dir / "proc" / "42" / "cgroup", c.membership);
    for (const auto& [file, text] : c.files) writeCounterFixture(dir / "cgroup" / file, text);
    const auto counter = OomKillCounter::forProcess(42, roots);
    EXPECT_EQ(counter.file(), dir / c.expected);
    ASSERT_TRUE(counter.read().has_value());
  }
}

TEST(OomKillCounter, ThisProcessHasACountThatMovesOnlyUpward) {
  const auto counter = OomKillCounter::forProcess(::getpid());
  const auto first = counter.read();
  ASSERT_TRUE(first.has_value()) << counter.file();
  EXPECT_GE(counter.read().value_or(0), *first);
}

}  // namespace
}  // namespace tavrel
