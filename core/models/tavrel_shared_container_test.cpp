#include "core/models/tavrel_shared_container.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/storage/storage_paths.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

TEST(TavrelSharedContainer, AvailableGroupGivesAPrivateContainerTheOutboxAndSharedDefaults) {
  testing::ScopedTavrelHome home;
  EXPECT_EQ(TavrelSharedContainer::appGroupID, "group.quolm.Tavrel");
  auto container = TavrelSharedContainer::containerURL();
  ASSERT_TRUE(container.has_value());
  EXPECT_EQ(*container, StoragePaths::groupContainer("group.quolm.Tavrel"));
  struct stat info {};
  ASSERT_EQ(::stat(container->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_TRUE(TavrelSharedContainer::isAvailable());
  EXPECT_EQ(TavrelSharedContainer::outboxURL(), *container / "Outbox");
  EXPECT_FALSE(fs::exists(*container / "Outbox")) << "the Outbox folder is not made here";
  EXPECT_EQ(TavrelSharedContainer::defaults()->file(), UserDefaults(UserDefaults::kGroupSuite).file());
}

TEST(TavrelSharedContainer, WithoutAContainerEverythingFallsBackToTheApplication) {
  testing::ScopedTavrelHome home;
  // A file where the container should be: the group cannot be reached.
  const fs::path blocked = StoragePaths::groupContainer("group.quolm.Tavrel");
  fs::create_directories(blocked.parent_path());
  std::ofstream(blocked) << "not a folder";

  EXPECT_FALSE(TavrelSharedContainer::isAvailable());
  EXPECT_EQ(TavrelSharedContainer::containerURL(), std::nullopt);
  EXPECT_EQ(TavrelSharedContainer::outboxURL(), std::nullopt);
  EXPECT_EQ(TavrelSharedContainer::defaults()->file(), UserDefaults(UserDefaults::kStandardSuite).file());
}

}  // namespace
}  // namespace tavrel
