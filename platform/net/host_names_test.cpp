#include "platform/net/host_names.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/bus_stand_in.h"
#include "tests/support/missing_part.h"
#include "tests/support/private_system_bus.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

TEST(HostNames, MachineInfoValuesAreUnquotedAsTheShellWould) {
  struct Case {
    const char* content;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"PRETTY_HOSTNAME=Studio\n", "Studio"},
      {"PRETTY_HOSTNAME=\"Anna's Laptop\"\n", "Anna's Laptop"},
      {"PRETTY_HOSTNAME='Say \"hi\"'\n", "Say \"hi\""},
      {"PRETTY_HOSTNAME=\"back\\\\slash \\\"quoted\\\" \\$HOME\"\n", "back\\slash \"quoted\" $HOME"},
      {"PRETTY_HOSTNAME=Caf\xC3\xA9\\ Bleu", "Caf\xC3\xA9 Bleu"},
      {"# PRETTY_HOSTNAME=Commented\nCHASSIS=laptop\n", std::nullopt},
      {"PRETTY_HOSTNAME=\n", std::nullopt},
      {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
      {"PRETTY_HOSTNAME_OLD=Other\nICON_NAME=computer\n", std::nullopt},
      {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "Second"},
      {"  PRETTY_HOSTNAME = Spaced  \r\n", "Spaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(machineInfoValue(c.content, "PRETTY_HOSTNAME"), c.expected);
  }
}

TEST(HostNames, PrettyNameComesFromTheFileAndIsAbsentWithoutOne) {
  testing::TempDir dir;
  EXPECT_EQ(prettyHostName(dir / "missing"), std::nullopt);
  std::ofstream(dir / "machine-info") << "CHASSIS=desktop\nPRETTY_HOSTNAME=\"Office Mac\"\n";
  EXPECT_EQ(prettyHostName(dir / "machine-info"), "Office Mac");
  const auto host = systemHostName();
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->empty());
}

TEST(HostNames, PrettyNameComesFromHostnamedOnTheSystemBus) {
  testing::TempDir folder;
  auto bus = testing::PrivateSystemBus::start(folder.path());
  if (!bus) TAVREL_MISSING_PART() << bus.error();
  // No hostnamed on the bus yet.
  EXPECT_EQ(hostnamedPrettyHostName(bus->address()), std::nullopt);
  auto hostnamed = testing::BusStandIn::connect(bus->address());
  ASSERT_TRUE(hostnamed && hostnamed->own("org.freedesktop.hostname1"));
  constexpr const char* kPath = "/org/freedesktop/hostname1";
  hostnamed->setProperty(kPath, "org.freedesktop.hostname1", "PrettyHostname", std::string("Anna's Laptop"), false);
  EXPECT_EQ(hostnamedPrettyHostName(bus->address()), "Anna's Laptop");
  // hostnamed serves an empty name when none is set.
  hostnamed->setProperty(kPath, "org.freedesktop.hostname1", "PrettyHostname", std::string(), false);
  EXPECT_EQ(hostnamedPrettyHostName(bus->address()), std::nullopt);
}

}  // namespace
}  // namespace tavrel
