#include "platform/system/program_locations.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

void makeProgram(const fs::path& file, fs::perms permissions = fs::perms::owner_all) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n";
  fs::permissions(file, permissions);
}

// An installed prefix and a build tree side by side, each with the host and the client, so that
// a lookup that strays from its own layout finds the other's program.
TEST(ProgramLocations, EachLayoutNamesItsOwnPrograms) {
  testing::TempDir dir;
  const fs::path prefix = dir / "prefix";
  const fs::path build = dir / "build";
  makeProgram(prefix / "bin" / "tavrel-host");
  makeProgram(prefix / "bin" / "tavrel-client");
  makeProgram(prefix / "bin" / "tavrel-relauncher");
  makeProgram(build / "host" / "tavrel-host");
  makeProgram(build / "tools" / "tavrel-client");
  makeProgram(build / "relauncher" / "tavrel-relauncher");

  const fs::path installedHost = prefix / "bin" / "tavrel-host";
  const fs::path builtHost = build / "host" / "tavrel-host";
  EXPECT_EQ(ProgramLocations::companion(installedHost, "tavrel-client"), prefix / "bin" / "tavrel-client");
  EXPECT_EQ(ProgramLocations::companion(builtHost, "tavrel-client"), build / "tools" / "tavrel-client");
  EXPECT_EQ(ProgramLocations::companion(builtHost, "tavrel-relauncher"), build / "relauncher" / "tavrel-relauncher");
  EXPECT_EQ(ProgramLocations::installedBeside(installedHost, "tavrel-relauncher"),
            prefix / "bin" / "tavrel-relauncher");
  // A build tree holds nothing beside the host: what is registered to outlive a run (the
  // relaunch helper) is never taken from it.
  EXPECT_EQ(ProgramLocations::installedBeside(builtHost, "tavrel-relauncher"), std::nullopt);
}

TEST(ProgramLocations, AMissingOrUnrunnableProgramIsNone) {
  testing::TempDir dir;
  const fs::path host = dir / "bin" / "tavrel-host";
  makeProgram(host);
  makeProgram(dir / "bin" / "tavrel-relay", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir / "bin" / "tavrel-client");
  EXPECT_EQ(ProgramLocations::companion(host, "tavrel-relay"), std::nullopt);
  EXPECT_EQ(ProgramLocations::companion(host, "tavrel-client"), std::nullopt);
  EXPECT_EQ(ProgramLocations::companion(host, "tavrel-relauncher"), std::nullopt);
  // A name that is none of the programs built here is looked for beside only.
  makeProgram(dir / "tools" / "other");
  EXPECT_EQ(ProgramLocations::companion(host, "other"), std::nullopt);
}

}  // namespace
}  // namespace tavrel
