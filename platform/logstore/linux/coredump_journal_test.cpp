#include "platform/logstore/linux/coredump_journal.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

TEST(CoredumpJournal, AFolderWithoutJournalFilesIsUnavailable) {
  testing::TempDir dir;
  const auto found = CoredumpJournal(dir.path()).find(4242, 0);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().code, LogStoreError::Code::unavailable);
}

TEST(CoredumpJournal, TheSystemJournalAnswersOrSaysItIsUnavailable) {
  // No process has pid 0: a readable journal holds no dump of it.
  const auto found = CoredumpJournal().find(0, 0);
  if (found) {
    EXPECT_EQ(*found, std::nullopt);
  } else {
    EXPECT_EQ(found.error().code, LogStoreError::Code::unavailable) << found.error().description();
  }
}

}  // namespace
}  // namespace tavrel
