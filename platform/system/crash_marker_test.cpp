#include "platform/system/crash_marker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// The one marker file of `folder`; empty when there is not exactly one.
fs::path onlyMarker(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
  return found.size() == 1 ? found.front() : fs::path();
}

TEST(CrashMarker, AFatalSignalLeavesAReportAndStillEndsTheProcess) {
  struct Case {
    int signal;
    const char* name;
    bool abortCall;
  };
  const Case cases[] = {{SIGSEGV, "SIGSEGV", false}, {SIGABRT, "SIGABRT", true}, {SIGBUS, "SIGBUS", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path folder = dir / "CrashReports";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!CrashMarker::install(folder, "tavrel-marker-test")) ::_exit(90);
      if (c.abortCall) std::abort();
      ::raise(c.signal);
      ::_exit(91);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), c.signal);

    const fs::path marker = onlyMarker(folder);
    ASSERT_FALSE(marker.empty());
    const std::string name = marker.filename().string();
    EXPECT_TRUE(name.starts_with("tavrel-marker-test-" + std::to_string(child) + "-")) << name;
    EXPECT_EQ(marker.extension(), ".crash");
    std::ifstream in(marker);
    std::string header;
    std::getline(in, header);
    std::stringstream rest;
    rest << in.rdbuf();
    const auto body = nlohmann::json::parse(rest.str(), nullptr, false);
    ASSERT_TRUE(body.is_object()) << rest.str();
    EXPECT_EQ(body.value("pid", 0), child);
    EXPECT_EQ(body.value("signal", 0), c.signal);
    EXPECT_EQ(body.value("signalName", ""), c.name);
    EXPECT_EQ(body.value("app", ""), "tavrel-marker-test");
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST(CrashMarker, AFolderThatCannotBeMadeInstallsNothing) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(CrashMarker::install(dir / "file" / "CrashReports", "tavrel-marker-test"));
}

}  // namespace
}  // namespace tavrel
