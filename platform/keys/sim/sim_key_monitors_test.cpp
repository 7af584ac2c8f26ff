#include "platform/keys/sim/sim_key_monitors.h"

#include <gtest/gtest.h>

#include "base/manual_scheduler.h"

namespace tavrel {
namespace {

constexpr std::uint32_t kChord = key_modifier::command | key_modifier::option | key_modifier::shift;

TEST(KeyChordTest, MatchesOnTheFourChordModifiersAndTheLowerCasedCharacter) {
  const KeyChord chord{kChord, "c"};
  struct Case {
    KeyDown key;
    bool matches;
  };
  for (const Case& c : {Case{{kChord, "c"}, true}, Case{{kChord, "C"}, true},
                        Case{{kChord | key_modifier::capsLock, "c"}, true},
                        Case{{kChord | key_modifier::control, "c"}, false},
                        Case{{key_modifier::command | key_modifier::option, "c"}, false}, Case{{kChord, "x"}, false},
                        Case{{kChord, ""}, false}}) {
    EXPECT_EQ(chord.matches(c.key), c.matches) << c.key.charactersIgnoringModifiers << " " << c.key.modifiers;
  }
}

TEST(SimKeyMonitorsTest, GlobalMonitorsObserveTheirChordAndLocalOnesMaySwallow) {
  ManualScheduler scheduler;
  SimKeyMonitors keys;
  int globalSeen = 0;
  std::vector<std::string> localSeen;
  const auto global = keys.addGlobalMonitor({kChord, "c"}, scheduler, [&](const KeyDown&) { ++globalSeen; });
  keys.addLocalMonitor([&](const KeyDown& key) {
    localSeen.push_back(key.charactersIgnoringModifiers);
    return key.charactersIgnoringModifiers == "c";
  });

  EXPECT_TRUE(keys.press({kChord, "c"}, SimKeyMonitors::Target::otherProgram));
  EXPECT_TRUE(keys.press({kChord, "x"}, SimKeyMonitors::Target::otherProgram));
  scheduler.runUntilIdle();
  EXPECT_EQ(globalSeen, 1);
  EXPECT_FALSE(keys.press({kChord, "c"}, SimKeyMonitors::Target::thisProgram));
  EXPECT_TRUE(keys.press({0, "x"}, SimKeyMonitors::Target::thisProgram));
  EXPECT_EQ(localSeen, (std::vector<std::string>{"c", "x"}));
  EXPECT_EQ(globalSeen, 1) << "a key for this program is not a global monitor's";

  // A press already on its way when the monitor is removed is not delivered.
  keys.press({kChord, "c"}, SimKeyMonitors::Target::otherProgram);
  keys.removeMonitor(*global);
  scheduler.runUntilIdle();
  EXPECT_EQ(globalSeen, 1);
  EXPECT_EQ(keys.globalCount(), 0);
}

}  // namespace
}  // namespace tavrel
