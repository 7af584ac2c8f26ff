#include "core/models/stored_list_decoding.h"

#include <gtest/gtest.h>

#include "core/logging/tavrel_log_tee.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

// A stored record with one required field and one kind that newer builds may extend.
struct Sample {
  std::string name;
  std::optional<HostMacKind> kind;
  bool operator==(const Sample&) const = default;
};

}  // namespace

template <>
struct JsonCoding<Sample> {
  static std::expected<Sample, JsonDecodeError> decode(const nlohmann::json& value) {
    JsonFields fields(value);
    Sample sample{fields.required<std::string>("name"), fields.decodeIfPresent<HostMacKind>("kind")};
    return fields.finish(std::move(sample));
  }
};

namespace {

constexpr std::string_view kKey = "quolm.tavrel.trustedPhones";

std::uint64_t logMark() {
  auto lines = TavrelLogTee::read(0, -1e12).lines;
  return lines.empty() ? 0 : lines.back().seq;
}

std::vector<std::string> logLinesSince(std::uint64_t mark) {
  std::vector<std::string> out;
  for (auto& line : TavrelLogTee::read(mark, -1e12).lines) out.push_back(std::move(line.text));
  return out;
}

std::vector<Sample> decodeText(std::string_view text, UserDefaults& defaults) {
  return StoredListDecoding::decode<Sample>(asBytes(text), kKey, defaults);
}

TEST(StoredListDecoding, UnreadableKeyAppendsTheSuffix) {
  EXPECT_EQ(StoredListDecoding::unreadableKey(kKey), "quolm.tavrel.trustedPhones.unreadable");
}

TEST(StoredListDecoding, ReadsWhatItCanAndKeepsTheStoredBytesOnceWithTheReason) {
  struct Case {
    const char* label;
    std::string_view stored;
    std::vector<Sample> expected;
    const char* reason;  // nullptr: nothing kept aside, nothing logged
  };
  const Case cases[] = {
      {"empty array", "[]", {}, nullptr},
      {"all readable", R"([{"name":"a"},{"name":"b","kind":2}])", {{"a", {}}, {"b", HostMacKind::iMac}}, nullptr},
      {"two of five lack the required field",
       R"([{"name":"a"},{"other":1},{"name":"b"},{},{"name":"c"}])",
       {{"a", {}}, {"b", {}}, {"c", {}}},
       "2 of 5 records unreadable"},
      {"null element", R"([null,{"name":"a"}])", {{"a", {}}}, "1 of 2 records unreadable"},
      {"unknown kind byte reads as no kind", R"([{"name":"a","kind":9},{"name":"b","kind":0}])",
       {{"a", {}}, {"b", {}}}, nullptr},
      {"kind that is no byte fails its record", R"([{"name":"a","kind":"mini"},{"name":"b","kind":300},
          {"name":"c","kind":-1},{"name":"d","kind":null}])",
       {{"d", {}}}, "3 of 4 records unreadable"},
      {"not JSON", "not json at all", {}, "the data is not valid JSON (at byte 2)"},
      {"an object, not an array", R"({"name":"a"})", {}, "expected an array but found an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ScopedTavrelHome home;
    UserDefaults defaults;
    ASSERT_TRUE(defaults.setData(kKey, asBytes(c.stored)).has_value());
    const auto mark = logMark();

    EXPECT_EQ(decodeText(c.stored, defaults), c.expected);

    const auto aside = defaults.dataValue(StoredListDecoding::unreadableKey(kKey));
    const auto lines = logLinesSince(mark);
    if (!c.reason) {
      EXPECT_FALSE(aside.has_value());
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_TRUE(aside.has_value());
    EXPECT_EQ(*aside, Bytes(asBytes(c.stored).begin(), asBytes(c.stored).end())) << "the bytes are kept unchanged";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Tavrel: quolm.tavrel.trustedPhones — " + std::string(c.reason) + "; kept the stored " +
                            std::to_string(c.stored.size()) +
                            " bytes as quolm.tavrel.trustedPhones.unreadable");
    EXPECT_EQ(defaults.dataValue(kKey), aside) << "the list itself is never changed here";
  }
}

TEST(StoredListDecoding, TheFirstUnreadableCopyIsKeptForGood) {
  testing::ScopedTavrelHome home;
  UserDefaults defaults;
  const std::string first = R"([{"name":"a"},{}])";
  const std::string second = "[[[";
  decodeText(first, defaults);
  const auto mark = logMark();

  EXPECT_TRUE(decodeText(second, defaults).empty());

  EXPECT_EQ(defaults.dataValue(StoredListDecoding::unreadableKey(kKey)), Bytes(first.begin(), first.end()));
  const auto lines = logLinesSince(mark);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Tavrel: quolm.tavrel.trustedPhones — the data is not valid JSON"));
  EXPECT_TRUE(lines[0].ends_with("; an earlier unreadable copy is already kept"));
}

TEST(StoredListDecoding, LossyArrayCountsSkippedElementsAndFailsOnlyForNonArrays) {
  auto parsed = parseJson(R"([{"name":"x"},1,"two",{"name":3},{"name":"y","kind":5}])");
  ASSERT_TRUE(parsed.has_value());
  auto list = LossyDecodableArray<Sample>::decode(*parsed);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->elements, (std::vector<Sample>{{"x", {}}, {"y", HostMacKind::macPro}}));
  EXPECT_EQ(list->skippedCount, 3);

  EXPECT_FALSE(LossyDecodableArray<Sample>::decode(nlohmann::json("text")).has_value());
  // With an optional element type a null is a readable element.
  auto optionals = LossyDecodableArray<std::optional<std::string>>::decode(nlohmann::json::parse(R"([null,"a",2])"));
  ASSERT_TRUE(optionals.has_value());
  EXPECT_EQ(optionals->elements, (std::vector<std::optional<std::string>>{std::nullopt, "a"}));
  EXPECT_EQ(optionals->skippedCount, 1);
}

}  // namespace
}  // namespace tavrel
