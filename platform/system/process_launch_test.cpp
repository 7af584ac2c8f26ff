#include "platform/system/process_launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

TEST(ProcessLaunch, StartsTheProgramAsTheEntrySaysInASessionOfItsOwn) {
  testing::TempDir dir;
  const auto out = dir / "out";
  // The launching thread blocks SIGTERM, as a program waiting for its stop signals does.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &term, &before);
  const auto pid = ProcessLaunch::start(
      ProcessEntry{.executable = "/bin/sh",
                   .arguments = {"launched-shell", "-c",
                                 // The mask is read by the shell itself: while it waits for a
                                 // child of its own, the shell blocks every signal for a moment.
                                 "{ echo \"$0|$1|$LAUNCH_MARK|$(pwd)\"; "
                                 "while read -r key value; do [ \"$key\" = SigBlk: ] && "
                                 "printf '%s\\t%s\\n' \"$key\" \"$value\"; done < /proc/$$/status; "
                                 "cut -d' ' -f6 /proc/$$/stat; echo $$; } > \"$1\"",
                                 "named-zero", out.string()},
                   .environment = {"LAUNCH_MARK=on", "PATH=/usr/bin:/bin"},
                   .directory = dir.path().string()});
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(pid) << pid.error().description();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::ifstream in(out);
  std::string said, blocked, session, self;
  std::getline(in, said);
  std::getline(in, blocked);
  std::getline(in, session);
  std::getline(in, self);
  EXPECT_EQ(said, "named-zero|" + out.string() + "|on|" + dir.path().string());
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  EXPECT_EQ(session, self);
  EXPECT_EQ(self, std::to_string(*pid));
}

TEST(ProcessLaunch, AMissingProgramIsNamedInItsError) {
  testing::TempDir dir;
  const auto missing = (dir / "tavrel-host").string();
  const auto pid = ProcessLaunch::start(ProcessEntry{.executable = missing, .arguments = {missing}});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().code, LaunchError::Code::missingProgram);
  EXPECT_EQ(pid.error().description(),
            "the program " + missing + " is missing or may not be run: No such file or directory");

  const auto unnamed = ProcessLaunch::start(ProcessEntry{});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().code, LaunchError::Code::missingProgram);
}

TEST(ProcessLaunch, AGoneFolderFallsBackToTheHomeFolder) {
  testing::TempDir dir;
  const auto out = dir / "out";
  const auto pid = ProcessLaunch::start(ProcessEntry{.executable = "/bin/sh",
                                                     .arguments = {"sh", "-c", "pwd > \"$0\"", out.string()},
                                                     .environment = {"HOME=" + dir.path().string()},
                                                     .directory = (dir / "removed").string()});
  ASSERT_TRUE(pid);
  ASSERT_EQ(::waitpid(*pid, nullptr, 0), *pid);
  std::ifstream in(out);
  std::string where;
  std::getline(in, where);
  EXPECT_EQ(where, dir.path().string());
}

}  // namespace
}  // namespace tavrel
