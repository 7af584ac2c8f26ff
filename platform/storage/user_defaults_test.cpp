#include "platform/storage/user_defaults.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UserDefaults, SuitesLiveUnderTheConfigFolderOfTavrelHome) {
  testing::ScopedTavrelHome home;
  UserDefaults standard;
  UserDefaults group(UserDefaults::kGroupSuite);
  EXPECT_EQ(standard.file(), home.path() / "config/tavrel/quolm.tavrel.json");
  EXPECT_EQ(group.file(), home.path() / "config/tavrel/group.quolm.Tavrel.json");
  EXPECT_FALSE(fs::exists(standard.file())) << "reading alone creates nothing";

  ASSERT_TRUE(standard.setBool("quolm.tavrel.mic.allowed", true).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(standard.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(group.boolValue("quolm.tavrel.mic.allowed"), std::nullopt) << "suites are separate";
  // A suite name is a file name, never a path.
  EXPECT_EQ(UserDefaults("../escape").file().parent_path(), home.path() / "config/tavrel");
}

TEST(UserDefaults, EveryTypeRoundTripsThroughTheFile) {
  testing::ScopedTavrelHome home;
  const Bytes blob{0x00, 0xFF, 0x10, 0x80, 0x7F};
  const json dictionary = {{"AA-11", 7}, {"nested", {{"list", {1, 2}}}}};
  {
    UserDefaults defaults;
    ASSERT_TRUE(defaults.setBool("b", false).has_value());
    ASSERT_TRUE(defaults.setInteger("i", -9007199254740993LL).has_value());
    ASSERT_TRUE(defaults.setDouble("d", 0.1).has_value());
    ASSERT_TRUE(defaults.setString("s", "Mac — “quoted”").has_value());
    ASSERT_TRUE(defaults.setData("data", blob).has_value());
    ASSERT_TRUE(defaults.setData("empty", {}).has_value());
    ASSERT_TRUE(defaults.setStringArray("a", {"x", "", "y.z"}).has_value());
    ASSERT_TRUE(defaults.setDictionary("dict", dictionary).has_value());
    ASSERT_TRUE(defaults.setJson("list", json::array({json::object({{"id", 1}})})).has_value());
  }
  UserDefaults reopened;  // a fresh reader sees only what reached the file
  EXPECT_EQ(reopened.boolValue("b"), false);
  EXPECT_EQ(reopened.integerValue("i"), -9007199254740993LL);
  EXPECT_EQ(reopened.doubleValue("d"), 0.1);
  EXPECT_EQ(reopened.stringValue("s"), "Mac — “quoted”");
  EXPECT_EQ(reopened.dataValue("data"), blob);
  EXPECT_EQ(reopened.dataValue("empty"), Bytes{});
  EXPECT_EQ(reopened.stringArrayValue("a"), (std::vector<std::string>{"x", "", "y.z"}));
  EXPECT_EQ(reopened.dictionaryValue("dict"), dictionary);
  EXPECT_EQ(reopened.jsonValue("list"), json::array({json::object({{"id", 1}})}));

  ASSERT_TRUE(reopened.remove("b").has_value());
  ASSERT_TRUE(reopened.remove("never-set").has_value());
  EXPECT_FALSE(UserDefaults().contains("b"));
  EXPECT_TRUE(UserDefaults().contains("i"));
}

TEST(UserDefaults, AValueOfAnotherTypeReadsAsAbsent) {
  testing::ScopedTavrelHome home;
  UserDefaults defaults;
  ASSERT_TRUE(defaults.setBool("bool", true).has_value());
  ASSERT_TRUE(defaults.setInteger("int", 3).has_value());
  ASSERT_TRUE(defaults.setDouble("double", 2.5).has_value());
  ASSERT_TRUE(defaults.setString("string", "QUJD").has_value());  // valid base64, still text
  ASSERT_TRUE(defaults.setData("data", asBytes("ABC")).has_value());
  ASSERT_TRUE(defaults.setStringArray("strings", {"a"}).has_value());
  ASSERT_TRUE(defaults.setJson("mixed", json::array({"a", 1})).has_value());
  ASSERT_TRUE(defaults.setDictionary("dict", {{"k", "v"}}).has_value());
  ASSERT_TRUE(defaults.setJson("huge", json(std::uint64_t{1} << 63)).has_value());
  ASSERT_TRUE(defaults.setDate("date", 789.5).has_value());

  // Which getter answers for which stored value; every other one must read absent.
  struct Row {
    const char* key;
    bool asBool, asInteger, asDouble, asString, asData, asStrings, asDictionary, asDate = false;
  };
  const Row rows[] = {
      {"bool", true, false, false, false, false, false, false},
      {"int", false, true, true, false, false, false, false},  // integers widen to double
      {"double", false, false, true, false, false, false, false},
      {"string", false, false, false, true, false, false, false},
      {"data", false, false, false, false, true, false, false},
      {"strings", false, false, false, false, false, true, false},
      {"mixed", false, false, false, false, false, false, false},
      {"dict", false, false, false, false, false, false, true},
      {"huge", false, false, true, false, false, false, false},  // beyond int64
      {"date", false, false, false, false, false, false, false, true},
      {"missing", false, false, false, false, false, false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(defaults.boolValue(r.key).has_value(), r.asBool) << r.key;
    EXPECT_EQ(defaults.integerValue(r.key).has_value(), r.asInteger) << r.key;
    EXPECT_EQ(defaults.doubleValue(r.key).has_value(), r.asDouble) << r.key;
    EXPECT_EQ(defaults.stringValue(r.key).has_value(), r.asString) << r.key;
    EXPECT_EQ(defaults.dataValue(r.key).has_value(), r.asData) << r.key;
    EXPECT_EQ(defaults.stringArrayValue(r.key).has_value(), r.asStrings) << r.key;
    EXPECT_EQ(defaults.dictionaryValue(r.key).has_value(), r.asDictionary) << r.key;
    EXPECT_EQ(defaults.dateValue(r.key).has_value(), r.asDate) << r.key;
  }
  EXPECT_EQ(defaults.dateValue("date"), 789.5);
}

TEST(UserDefaults, KeysWithDotsAreKeptWhole) {
  testing::ScopedTavrelHome home;
  UserDefaults defaults;
  ASSERT_TRUE(defaults.setBool("quolm.tavrel.mic.allowed", true).has_value());
  ASSERT_TRUE(defaults.setString("quolm.tavrel.mic", "other").has_value());
  ASSERT_TRUE(defaults.setInteger("quolm.tavrel", 1).has_value());
  EXPECT_EQ(defaults.boolValue("quolm.tavrel.mic.allowed"), true);
  EXPECT_EQ(defaults.stringValue("quolm.tavrel.mic"), "other");

  json stored = json::parse(fileText(defaults.file()));
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored["quolm.tavrel.mic.allowed"], true);
}

TEST(UserDefaults, ADamagedFileIsKeptAsideAndTheSuiteStartsClean) {
  testing::ScopedTavrelHome home;
  const fs::path folder = home.path() / "config/tavrel";
  fs::create_directories(folder);
  const fs::path file = folder / "quolm.tavrel.json";
  std::ofstream(file) << "{\"quolm.tavrel.a\": tru";

  UserDefaults defaults;
  EXPECT_EQ(defaults.boolValue("quolm.tavrel.a"), std::nullopt);
  EXPECT_EQ(fileText(fs::path(file) += ".unreadable"), "{\"quolm.tavrel.a\": tru");

  ASSERT_TRUE(defaults.setInteger("quolm.tavrel.b", 2).has_value());
  EXPECT_EQ(json::parse(fileText(file)), json({{"quolm.tavrel.b", 2}}));

  // Valid JSON that is no object is just as unreadable; the first damaged copy stays.
  std::ofstream(file) << "[1, 2]";
  UserDefaults again;
  EXPECT_EQ(again.integerValue("quolm.tavrel.b"), std::nullopt);
  EXPECT_EQ(fileText(fs::path(file) += ".unreadable"), "{\"quolm.tavrel.a\": tru");
  EXPECT_EQ(fileText(fs::path(file) += ".unreadable-2"), "[1, 2]");
}

TEST(UserDefaults, AFileThatCannotBeReadIsNeverWrittenOver) {
  testing::ScopedTavrelHome home;
  UserDefaults defaults;
  fs::create_directories(defaults.file());  // present, but no readable file
  EXPECT_FALSE(defaults.setBool("k", true).has_value());
  EXPECT_TRUE(fs::is_directory(defaults.file()));
  EXPECT_EQ(defaults.boolValue("k"), std::nullopt);
}

TEST(UserDefaults, ValuesJsonCannotHoldAreRefusedAndChangeNothing) {
  testing::ScopedTavrelHome home;
  UserDefaults defaults;
  ASSERT_TRUE(defaults.setInteger("kept", 1).has_value());
  const std::string before = fileText(defaults.file());
  const auto invalid = StorageError{StorageError::Code::invalidValue};
  EXPECT_EQ(defaults.setDouble("d", std::nan("")).error(), invalid);
  EXPECT_EQ(defaults.setDouble("d", INFINITY).error(), invalid);
  EXPECT_EQ(defaults.setString("s", "\xff\xfe").error(), invalid);
  EXPECT_EQ(defaults.setString("\xc3", "bad key").error(), invalid);
  EXPECT_EQ(defaults.setJson("j", json::array({1.0, NAN})).error(), invalid);
  EXPECT_EQ(defaults.setDictionary("not a dictionary", json::array()).error(), invalid);
  EXPECT_EQ(fileText(defaults.file()), before);
  EXPECT_EQ(defaults.snapshot(), json({{"kept", 1}}));
}

TEST(UserDefaults, ChangesThroughAnotherHandleAreSeen) {
  // Two handles on one file behave as two processes do: each re-reads what the other wrote.
  testing::ScopedTavrelHome home;
  UserDefaults first;
  UserDefaults second;
  EXPECT_EQ(second.integerValue("k1"), std::nullopt);
  ASSERT_TRUE(first.setInteger("k1", 1).has_value());
  EXPECT_EQ(second.integerValue("k1"), 1);
  ASSERT_TRUE(second.setInteger("k2", 2).has_value());  // merges with first's change
  EXPECT_EQ(first.integerValue("k1"), 1);
  EXPECT_EQ(first.integerValue("k2"), 2);
  fs::remove(first.file());
  EXPECT_EQ(second.integerValue("k1"), std::nullopt);
}

TEST(UserDefaults, ALeftoverTemporaryFromACrashIsIgnored) {
  testing::ScopedTavrelHome home;
  UserDefaults defaults;
  ASSERT_TRUE(defaults.setString("k", "old").has_value());
  std::ofstream(fs::path(defaults.file()).replace_filename(".quolm.tavrel.json.tmp-x1Y2z3")) << "{\"k\": \"ne";
  EXPECT_EQ(UserDefaults().stringValue("k"), "old");
}

TEST(UserDefaults, ConcurrentSettersLoseNothing) {
  testing::ScopedTavrelHome home;
  UserDefaults defaults;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&defaults, t] {
      for (int i = 0; i < 25; ++i) {
        std::string key = "quolm.tavrel.t" + std::to_string(t) + "." + std::to_string(i);
        EXPECT_TRUE(defaults.setInteger(key, i).has_value());
        EXPECT_EQ(defaults.integerValue(key), i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(UserDefaults().snapshot().size(), 100u);
}

TEST(UserDefaults, HandlesWritingAtOnceLoseNoneOfEachOthersChanges) {
  // As the host's services do: each keeps its own handle on the one settings file.
  testing::ScopedTavrelHome home;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      UserDefaults own;
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(own.setInteger("t" + std::to_string(t) + "." + std::to_string(i), i));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(UserDefaults().snapshot().size(), 100u);
}

}  // namespace
}  // namespace tavrel
