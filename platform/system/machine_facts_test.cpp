#include "platform/system/machine_facts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

TEST(MachineFacts, OsReleaseIsReadAsShellAssignments) {
  testing::TempDir dir;
  const auto file = dir / "os-release";
  std::ofstream(file) << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                         "VERSION_ID=\"12\"\nVERSION='12 (bookworm)'\n# VERSION_ID=13\nID=debian\n";
  EXPECT_EQ(MachineFacts::osRelease(file),
            (MachineFacts::OsRelease{"Debian GNU/Linux 12 (bookworm)", "Debian GNU/Linux", "12 (bookworm)", "12"}));
  EXPECT_EQ(MachineFacts::osRelease(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace tavrel
