#include "platform/logstore/linux/journal_log_store.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

TEST(JournalLogStore, SplitsTheHostsOwnPrefix) {
  struct Case {
    std::string message;
    std::optional<std::string> subsystem;
    std::string rest;
  };
  const Case cases[] = {
      {"[quolm.tavrel:app] Tavrel: hello", "quolm.tavrel", "Tavrel: hello"},
      {"[quolm.tavrel:app] ", "quolm.tavrel", ""},
      {"plain line", std::nullopt, ""},
      {"[no colon] x", std::nullopt, ""},
      {"[:app] x", std::nullopt, ""},
      {"[quolm.tavrel:app]no space", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto tagged = JournalLogStore::splitTag(c.message);
    ASSERT_EQ(tagged.has_value(), c.subsystem.has_value()) << c.message;
    if (tagged) {
      EXPECT_EQ(tagged->subsystem, *c.subsystem);
      EXPECT_EQ(tagged->message, c.rest);
    }
  }
}

TEST(JournalLogStore, AFolderWithoutJournalFilesIsUnavailable) {
  testing::TempDir dir;
  JournalLogStore store(dir.path());
  int visited = 0;
  const auto result = store.enumerate(0, [&](const LogStoreEntry&) { ++visited; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, LogStoreError::Code::unavailable);
  EXPECT_EQ(visited, 0);
}

TEST(JournalLogStore, TheSystemJournalEitherReadsOrSaysItIsUnavailable) {
  // Machines differ (no journal in a container, no permission for this user); both outcomes
  // are legitimate, a crash or an "unreadable" error on a fresh open is not.
  const auto result = LogStore::standard().enumerate(0, [](const LogStoreEntry&) {});
  if (!result) {
    EXPECT_EQ(result.error().code, LogStoreError::Code::unavailable) << result.error().description();
  }
}

}  // namespace
}  // namespace tavrel
