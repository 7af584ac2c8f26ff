#include "core/protocol/machine_fingerprint.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

void writeFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(MachineFingerprint, HashesTheIdentifierExactlyAsRead) {
  const auto value = MachineFingerprint::fromHardwareID("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "83eb576c9b3781c206b8a79f3e9b5b73c3f795fbd6517c03979d320808327df0");
  EXPECT_EQ(MachineFingerprint::fromHardwareID("0123456789abcdef0123456789abcdef"), value);
  EXPECT_NE(MachineFingerprint::fromHardwareID("0123456789ABCDEF0123456789ABCDEF"), value) << "case matters";
  EXPECT_EQ(MachineFingerprint::fromHardwareID(""), std::nullopt) << "never the digest of nothing";
}

TEST(MachineFingerprint, ReadsTheFirstSourceThatHoldsAnIdentifier) {
  testing::TempDir dir;
  const auto primary = dir / "machine-id";
  const auto fallback = dir / "dbus-machine-id";
  const std::vector<std::filesystem::path> sources = {primary, fallback};
  const auto expected = MachineFingerprint::fromHardwareID("0123456789abcdef0123456789abcdef");

  EXPECT_EQ(MachineFingerprint::compute(sources), std::nullopt) << "no source at all";
  writeFile(fallback, "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(MachineFingerprint::compute(sources), expected) << "the fallback, without its line end";
  for (std::string_view unset : {"", "\n", "uninitialized\n"}) {
    writeFile(primary, unset);
    EXPECT_EQ(MachineFingerprint::compute(sources), expected) << "an unset primary: '" << unset << "'";
  }
  writeFile(primary, "fedcba9876543210fedcba9876543210\n");
  const auto own = MachineFingerprint::compute(sources);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->size(), 64u);
  EXPECT_EQ(own->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(own, expected);
}

TEST(MachineFingerprint, CurrentIsStableForTheProcess) {
  const auto first = MachineFingerprint::current();
  EXPECT_EQ(MachineFingerprint::current(), first);
  if (first) {
    EXPECT_EQ(first->size(), 64u);
  }
}

}  // namespace
}  // namespace tavrel
