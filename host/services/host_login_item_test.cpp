#include "host/services/host_login_item.h"

#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "platform/storage/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

class HostLoginItemTest : public ::testing::Test {
 protected:
  std::shared_ptr<HostLoginItem> make(std::filesystem::path entry, std::vector<HostLoginItem::AutologinSource> sources = {}) {
    std::shared_ptr<HostLoginItem> store;
    onMain([&] {
      store = HostLoginItem::make({.mainActor = &scheduler,
                                   .queue = &scheduler,
                                   .autostartFile = std::move(entry),
                                   .command = "/opt/my apps/tavrel-host",
                                   .userName = "ada",
                                   .autologinSources = std::move(sources)});
    });
    return store;
  }
  void onMain(const std::function<void()>& body) {
    scheduler.post(body);
    scheduler.runUntilIdle();
  }
  std::string read(const std::filesystem::path& file) {
    const auto bytes = AtomicFile::read(file);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
  }
  void write(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    ASSERT_TRUE(AtomicFile::write(file, asBytes(text)));
  }

  ManualScheduler scheduler;
  testing::TempDir folder;
  std::filesystem::path entry = folder.path() / "config" / "autostart" / "tavrel-host.desktop";
};

TEST_F(HostLoginItemTest, SwitchingOnWritesTheEntryAndOffRemovesIt) {
  const auto store = make(entry);
  EXPECT_EQ(store->status().get(), HostLoginItem::Status::notRegistered);
  EXPECT_FALSE(store->logsInAutomatically().get().has_value());
  onMain([&] { EXPECT_EQ(store->setEnabled(true), std::nullopt); });
  const std::string text = read(entry);
  EXPECT_NE(text.find("Exec=\"/opt/my apps/tavrel-host\"\n"), std::string::npos) << text;
  EXPECT_EQ(store->status().get(), HostLoginItem::Status::enabled);
  EXPECT_EQ(store->logsInAutomatically().get(), false);
  onMain([&] { EXPECT_EQ(store->setEnabled(false), std::nullopt); });
  EXPECT_EQ(read(entry), "<none>");
  EXPECT_EQ(store->status().get(), HostLoginItem::Status::notRegistered);
}

TEST_F(HostLoginItemTest, AnEntryAPersonWroteIsNeitherOursNorRemoved) {
  write(entry, "[Desktop Entry]\nType=Application\nExec=/usr/bin/something-else\n");
  const auto store = make(entry);
  onMain([&] { store->refresh(); });
  EXPECT_EQ(store->status().get(), HostLoginItem::Status::notRegistered);
  onMain([&] { EXPECT_EQ(store->setEnabled(false), std::nullopt); });
  EXPECT_NE(read(entry).find("something-else"), std::string::npos);
}

TEST_F(HostLoginItemTest, AFailureStaysUntilTheStatusReadChanges) {
  // The autostart folder's place is a file: the entry cannot be written.
  write(folder.path() / "blocked", "x");
  const auto blockedEntry = folder.path() / "blocked" / "tavrel-host.desktop";
  const auto store = make(blockedEntry);
  std::optional<std::string> failure;
  onMain([&] { failure = store->setEnabled(true); });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(store->lastFailure().get(), failure);
  // A refresh reading the same status keeps it.
  onMain([&] { store->refresh(); });
  EXPECT_EQ(store->lastFailure().get(), failure);
  // Switching off (nothing to remove) clears it.
  onMain([&] { EXPECT_EQ(store->setEnabled(false), std::nullopt); });
  EXPECT_FALSE(store->lastFailure().get().has_value());
}

TEST_F(HostLoginItemTest, AutologinNamesTheUserOnlyWhenEnabledAndTheSame) {
  const HostLoginItem::AutologinSource gdm{"", "AutomaticLogin", "AutomaticLoginEnable"};
  const HostLoginItem::AutologinSource lightdm{"", "autologin-user", ""};
  struct Case {
    const char* what;
    HostLoginItem::AutologinSource source;
    std::string text;
    bool names;
  };
  const Case cases[] = {
      {"gdm enabled for ada", gdm, "[daemon]\nAutomaticLoginEnable = true\nAutomaticLogin = ada\n", true},
      {"gdm names ada but is off", gdm, "[daemon]\nAutomaticLoginEnable=false\nAutomaticLogin=ada\n", false},
      {"gdm commented out", gdm, "[daemon]\n#AutomaticLoginEnable=true\n#AutomaticLogin=ada\n", false},
      {"lightdm another user", lightdm, "[Seat:*]\nautologin-user=bob\n", false},
      {"lightdm ada", lightdm, "[Seat:*]\nautologin-user=ada\n", true},
      {"a prefix of the name is not the name", lightdm, "autologin-user=adam\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HostLoginItem::namesUser(c.text, c.source, "ada"), c.names) << c.what;

  const auto lightdmFile = folder.path() / "lightdm.conf";
  write(lightdmFile, "[Seat:*]\nautologin-user=ada\n");
  const auto store = make(entry, {{folder.path() / "missing.conf", "AutomaticLogin", ""}, {lightdmFile, "autologin-user", ""}});
  onMain([&] { store->refresh(); });
  EXPECT_EQ(store->logsInAutomatically().get(), true);
}

}  // namespace
}  // namespace tavrel
