#include "core/models/paired_mac_directory.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/logging/tavrel_log_tee.h"
#include "core/models/stored_list_decoding.h"
#include "core/models/tavrel_shared_container.h"
#include "platform/storage/storage_paths.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "quolm.tavrel.pairedMacs";

std::string storedText(UserDefaults& defaults, std::string_view key = kKey) {
  auto data = defaults.dataValue(key);
  return data ? std::string(data->begin(), data->end()) : std::string("<none>");
}

void store(UserDefaults& defaults, std::string_view text, std::string_view key = kKey) {
  ASSERT_TRUE(defaults.setData(key, asBytes(text)).has_value());
}

std::vector<std::string> logLinesSince(std::uint64_t mark) {
  std::vector<std::string> out;
  for (auto& line : TavrelLogTee::read(mark, -1e12).lines) out.push_back(std::move(line.text));
  return out;
}

std::uint64_t logMark() {
  auto lines = TavrelLogTee::read(0, -1e12).lines;
  return lines.empty() ? 0 : lines.back().seq;
}

// A record with only the required fields.
PairedMacRecord mac(std::string endpointID, std::string displayName, double addedAt) {
  PairedMacRecord record;
  record.endpointID = std::move(endpointID);
  record.displayName = std::move(displayName);
  record.addedAt = addedAt;
  return record;
}

PairedMacRecord fullRecord() {
  PairedMacRecord record = mac("a1b2c3", "Anna’s MacBook / Pro", 726000000.25);
  record.lastConnectedAt = 726100000;
  record.relayURL = "https://relay.example.net/";
  record.directPaths = std::vector<ProvenDirectPath>{{"192.168.1.20:4433", 726100000.5}, {"[fe80::1]:4433", 726000001}};
  record.prefersCurtain = true;
  record.prefersMute = false;
  record.hasSeenAudioDisclosure = true;
  record.hostKind = HostMacKind::macStudio;
  record.hostKindAutomatic = false;
  return record;
}

TEST(PairedMacDirectory, StoredFormIsTheJsonArrayOfRecords) {
  testing::ScopedTavrelHome home;
  const PairedMacRecord minimal = mac("e0", "Studio", 726000000);
  PairedMacDirectory::save({fullRecord(), minimal});

  UserDefaults group(UserDefaults::kGroupSuite);
  EXPECT_EQ(storedText(group),
            R"([{"endpointID":"a1b2c3","displayName":"Anna’s MacBook / Pro","addedAt":726000000.25,)"
            R"("lastConnectedAt":726100000,"relayURL":"https://relay.example.net/","directPaths":[)"
            R"({"address":"192.168.1.20:4433","provenAt":726100000.5},)"
            R"({"address":"[fe80::1]:4433","provenAt":726000001}],)"
            R"("prefersCurtain":true,"prefersMute":false,"hasSeenAudioDisclosure":true,)"
            R"("hostKind":4,"hostKindAutomatic":false},)"
            R"({"endpointID":"e0","displayName":"Studio","addedAt":726000000}])");
  EXPECT_EQ(PairedMacDirectory::load(), (std::vector<PairedMacRecord>{fullRecord(), minimal}));

  PairedMacDirectory::save({});
  EXPECT_EQ(storedText(group), "[]");
  EXPECT_TRUE(PairedMacDirectory::load().empty());
  EXPECT_FALSE(group.contains(StoredListDecoding::unreadableKey(kKey)));
}

TEST(PairedMacDirectory, UnreadableRecordsAreSkippedAndTheListKeptAside) {
  testing::ScopedTavrelHome home;
  UserDefaults group(UserDefaults::kGroupSuite);
  const std::string stored = R"([{"endpointID":"a","displayName":"A","addedAt":1,"hostKind":0},)"
                             R"({"endpointID":"b","displayName":"B"},)"
                             R"({"endpointID":"c","displayName":"C","addedAt":3,"hostKind":9,"prefersMute":null}])";
  store(group, stored);
  const auto mark = logMark();

  EXPECT_EQ(PairedMacDirectory::load(),
            (std::vector<PairedMacRecord>{mac("a", "A", 1), mac("c", "C", 3)}));

  EXPECT_EQ(storedText(group, "quolm.tavrel.pairedMacs.unreadable"), stored);
  EXPECT_EQ(storedText(group), stored) << "the list itself waits for the next save";
  EXPECT_EQ(logLinesSince(mark),
            std::vector<std::string>{"Tavrel: quolm.tavrel.pairedMacs — 1 of 3 records unreadable; kept the stored " +
                                     std::to_string(stored.size()) + " bytes as quolm.tavrel.pairedMacs.unreadable"});
}

TEST(PairedMacDirectory, AKindThatIsNoByteMakesTheRecordUnreadable) {
  for (const char* kind : {R"("mini")", "300", "-1", "2.5", "true"}) {
    SCOPED_TRACE(kind);
    testing::ScopedTavrelHome home;
    UserDefaults group(UserDefaults::kGroupSuite);
    store(group, std::string(R"([{"endpointID":"a","displayName":"A","addedAt":1,"hostKind":)") + kind +
                     R"(},{"endpointID":"b","displayName":"B","addedAt":2,"hostKind":3}])");
    PairedMacRecord macMini = mac("b", "B", 2);
    macMini.hostKind = HostMacKind::macMini;
    EXPECT_EQ(PairedMacDirectory::load(), std::vector<PairedMacRecord>{macMini});
  }
}

TEST(PairedMacDirectory, SaveThatCannotEncodeKeepsTheStoredList) {
  testing::ScopedTavrelHome home;
  PairedMacDirectory::save({mac("a", "A", 1)});
  const auto mark = logMark();
  PairedMacRecord broken = mac("b", "bad \xC3\x28 name", 2);
  PairedMacDirectory::save({broken});
  EXPECT_EQ(PairedMacDirectory::load(), (std::vector<PairedMacRecord>{mac("a", "A", 1)}));
  const auto lines = logLinesSince(mark);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Tavrel: PairedMacDirectory save failed — ")) << lines[0];
}

TEST(PairedMacDirectory, MigrationCopiesTheStandardListOnce) {
  testing::ScopedTavrelHome home;
  UserDefaults standard(UserDefaults::kStandardSuite);
  UserDefaults group(UserDefaults::kGroupSuite);
  const std::string first = R"([{"endpointID":"a","displayName":"A","addedAt":1}])";
  store(standard, first);
  const auto mark = logMark();

  PairedMacDirectory::migrateFromStandardIfNeeded();
  EXPECT_EQ(storedText(group), first);
  EXPECT_EQ(group.boolValue("quolm.tavrel.pairedMacs.migratedToGroup"), true);
  EXPECT_EQ(storedText(standard), first) << "the standard copy stays";
  EXPECT_EQ(logLinesSince(mark), std::vector<std::string>{"Tavrel: PairedMacDirectory migrated " +
                                                          std::to_string(first.size()) + " bytes to the app group"});

  store(standard, "[]");
  group.remove(kKey);
  PairedMacDirectory::migrateFromStandardIfNeeded();
  EXPECT_EQ(storedText(group), "<none>") << "after the flag, nothing is copied again";
}

TEST(PairedMacDirectory, MigrationKeepsAListAlreadyInTheGroup) {
  testing::ScopedTavrelHome home;
  UserDefaults standard(UserDefaults::kStandardSuite);
  UserDefaults group(UserDefaults::kGroupSuite);
  store(standard, R"([{"endpointID":"old","displayName":"Old","addedAt":1}])");
  store(group, R"([{"endpointID":"new","displayName":"New","addedAt":2}])");

  PairedMacDirectory::migrateFromStandardIfNeeded();
  EXPECT_EQ(PairedMacDirectory::load(), (std::vector<PairedMacRecord>{mac("new", "New", 2)}));
  EXPECT_EQ(group.boolValue("quolm.tavrel.pairedMacs.migratedToGroup"), true);
}

TEST(PairedMacDirectory, WithoutTheAppGroupTheStandardDefaultsServe) {
  testing::ScopedTavrelHome home;
  const fs::path blocked = StoragePaths::groupContainer("group.quolm.Tavrel");
  fs::create_directories(blocked.parent_path());
  std::ofstream(blocked) << "not a folder";
  UserDefaults standard(UserDefaults::kStandardSuite);
  UserDefaults group(UserDefaults::kGroupSuite);

  PairedMacDirectory::save({mac("a", "A", 1)});
  EXPECT_EQ(storedText(standard), R"([{"endpointID":"a","displayName":"A","addedAt":1}])");
  EXPECT_EQ(PairedMacDirectory::load(), (std::vector<PairedMacRecord>{mac("a", "A", 1)}));
  PairedMacDirectory::migrateFromStandardIfNeeded();
  EXPECT_FALSE(group.contains("quolm.tavrel.pairedMacs.migratedToGroup"));
  EXPECT_FALSE(group.contains(kKey));
}

}  // namespace
}  // namespace tavrel
