#include "platform/system/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/pump.h"

namespace tavrel {
namespace {

// How a child program ends after its stop signal: whether its orderly stop ends, and whether
// what follows it (the program's objects let go) ends.
struct StopRun {
  const char* name;
  bool stopEnds;
  bool restEnds;
  bool signalAfterStop;  // Quit ended the run first; the signal comes during the rest of it
  int status;
  std::string marks;  // r ready, s stop asked, o stop overdue, e end overdue
};

// Runs the program in a child; answers its exit status (-1 when a signal ended it) and the
// marks it wrote.
std::pair<int, std::string> runChild(const StopRun& run) {
  int marks[2];
  int asked[2];
  int never[2];
  if (::pipe(marks) != 0 || ::pipe(asked) != 0 || ::pipe(never) != 0) return {-2, ""};
  const pid_t child = ::fork();
  if (child < 0) return {-2, ""};
  if (child == 0) {
    const auto mark = [fd = marks[1]](char c) { (void)::write(fd, &c, 1); };
    // Blocks until the other end writes, which it never does: a step that hangs.
    const auto hang = [fd = never[0]] {
      char c;
      (void)::read(fd, &c, 1);
    };
    {
      StopSignals signals;
      signals.waitThen(
          [&](int) {
            mark('s');
            char c = 's';
            (void)::write(asked[1], &c, 1);
          },
          0.2, [&] { mark('o'); });
      if (run.signalAfterStop) {
        signals.orderlyStopEnded([&] { mark('e'); });
        mark('r');
      } else {
        mark('r');
        char c;
        (void)::read(asked[0], &c, 1);
        if (!run.stopEnds) hang();
        signals.orderlyStopEnded([&] { mark('e'); });
      }
      if (!run.restEnds) hang();
    }
    ::_exit(7);
  }
  ::close(marks[1]);
  std::string written;
  char c = 0;
  // Signalled once the child is ready for it.
  if (::read(marks[0], &c, 1) == 1) written += c;
  ::kill(child, SIGTERM);
  int status = 0;
  const bool ended = testing::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  while (::read(marks[0], &c, 1) == 1) written += c;
  for (int fd : {marks[0], asked[0], asked[1], never[0], never[1]}) ::close(fd);
  return {ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1, written};
}

// A stop signal ends the program in bounded time whatever it is doing: an orderly stop that
// overruns ends it with status 1; once the orderly stop has ended, what is left of the end
// overrunning ends it with status 0, also when the signal came only after the stop (Quit) had
// ended; and a program that ends in time ends as it means to, its callback asked once.
TEST(StopSignals, AStopSignalEndsTheProgramInBoundedTimeWhateverItIsDoing) {
  const StopRun runs[] = {
      {"the orderly stop hangs", false, false, false, 1, "rso"},
      {"what follows the orderly stop hangs", true, false, false, 0, "rse"},
      {"Quit ended the run and what follows hangs", true, false, true, 0, "re"},
      {"the program ends in time", true, true, false, 7, "rs"},
  };
  for (const StopRun& run : runs) {
    SCOPED_TRACE(run.name);
    const auto [status, marks] = runChild(run);
    EXPECT_EQ(status, run.status);
    EXPECT_EQ(marks, run.marks);
  }
}

}  // namespace
}  // namespace tavrel
