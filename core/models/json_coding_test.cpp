#include "core/models/json_coding.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavrel {
namespace {

TEST(JsonCoding, NumbersReadOnlyWithinTheFieldsRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> asInt64;
    std::optional<std::uint8_t> asByte;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"255", 255, 255},
      {"256", 256, std::nullopt},
      {"-1", -1, std::nullopt},
      {"3.0", 3, 3},  // a whole number written with a fraction is still that number
      {"3.5", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"1e300", std::nullopt, std::nullopt},
      {"\"5\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parseJson(std::string_view(c.text));
    ASSERT_TRUE(value.has_value());
    auto wide = JsonCoding<std::int64_t>::decode(*value);
    auto byte = JsonCoding<std::uint8_t>::decode(*value);
    EXPECT_EQ(wide ? std::optional(*wide) : std::nullopt, c.asInt64);
    EXPECT_EQ(byte ? std::optional(*byte) : std::nullopt, c.asByte);
  }
}

TEST(JsonCoding, WritesCompactTextWithWholeDatesAsIntegers) {
  nlohmann::ordered_json object = JsonObjectWriter()
                                      .put("z", std::string("last/first"))
                                      .put("date", 726000000.0)
                                      .put("fraction", 726000000.25)
                                      .putIfPresent("absent", std::optional<std::string>())
                                      .put("id", *Uuid::parse("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"))
                                      .take();
  EXPECT_EQ(encodeJson(object),
            R"({"z":"last/first","date":726000000,"fraction":726000000.25,)"
            R"("id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"})");
  EXPECT_EQ(encodeJson(object, /*escapeSlashes=*/true),
            R"({"z":"last\/first","date":726000000,"fraction":726000000.25,)"
            R"("id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"})");
}

TEST(JsonCoding, RefusesWhatJsonCannotHold) {
  EXPECT_FALSE(encodeJson(JsonObjectWriter().put("date", std::nan("")).take()).has_value());
  EXPECT_FALSE(encodeJson(JsonObjectWriter().put("date", HUGE_VAL).take()).has_value());
  EXPECT_FALSE(encodeJson(JsonObjectWriter().put("name", std::string("\xFF\xFE")).take()).has_value());
  EXPECT_FALSE(parseJson(std::string_view("\"\xC3\x28\"")).has_value()) << "invalid UTF-8 inside a string";
  EXPECT_FALSE(parseJson(std::string_view("[1] trailing")).has_value());
}

TEST(JsonCoding, FieldReaderReportsTheFirstMissingOrMistypedKey) {
  auto value = *parseJson(std::string_view(R"({"a":"x","b":"not a number","n":null})"));
  JsonFields fields(value);
  EXPECT_EQ(fields.required<std::string>("a"), "x");
  EXPECT_EQ(fields.optional<double>("n"), std::nullopt) << "null reads as absent";
  EXPECT_EQ(fields.optional<double>("missing"), std::nullopt);
  EXPECT_FALSE(fields.error().has_value());
  fields.required<double>("b");
  fields.required<std::string>("gone");
  ASSERT_TRUE(fields.error().has_value());
  EXPECT_EQ(fields.error()->description, "\"b\" expected a number but found a string");

  const auto array = nlohmann::json::array();
  JsonFields notAnObject(array);
  EXPECT_EQ(notAnObject.error()->description, "expected an object but found an array");
}

}  // namespace
}  // namespace tavrel
