#include "core/models/file_drop_sanitizer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <gtest/gtest.h>

#include <random>

#include "core/protocol/tavrel_constants.h"

namespace tavrel {
namespace {

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// What every cleaned name must be, whatever came in: a name that can only ever mean one file
// inside the folder it is put in.
void expectSafeLeafName(const std::string& name) {
  ASSERT_FALSE(name.empty());
  EXPECT_LE(name.size(), 255u);
  EXPECT_NE(name.front(), '.') << "hidden, \".\" or \"..\"";
  for (char forbidden : {'/', '\\', ':', '\0'}) {
    EXPECT_EQ(name.find(forbidden), std::string::npos) << "holds byte " << int(forbidden);
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    ASSERT_GE(c, 0) << "not UTF-8";
    const auto type = u_charType(c);
    EXPECT_NE(type, U_CONTROL_CHAR) << std::hex << c;
    EXPECT_NE(type, U_FORMAT_CHAR) << std::hex << c;
  }
}

TEST(FileDropSanitizer, CleansHostileAndOddNames) {
  using namespace std::string_literals;
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\report.pdf", "report.pdf"},
      {"..\\..\\windows\\system.ini", "system.ini"},
      {"photos/", "Untitled"},
      {"photos\\", "Untitled"},
      {"", "Untitled"},
      {"....", "Untitled"},
      {"   \t ", "Untitled"},
      {":::", "Untitled"},
      {"\x7F\x01\x1B", "Untitled"},
      {"..", "Untitled"},
      {".", "Untitled"},
      {".bashrc", "bashrc"},
      {"...config", "config"},
      {". word", " word"},  // the blank the dot covered stays
      {"evil\0name.txt"s, "evilname.txt"},
      {"line\nbreak\ttab\rreturn.txt", "linebreaktabreturn.txt"},
      {"invoice\u202Etxt.exe", "invoicetxt.exe"},  // right-to-left override
      {"\uFEFFbom\u200Bzero\u2060joiner\u00ADhyphen", "bomzerojoinerhyphen"},
      {"next\u0085line", "nextline"},
      {"a:b:c.txt", "abc.txt"},
      {"\u00A0\u3000 spaced \u2003", "spaced"},
      {"a/\u0301b", "\u0301b"},  // a separator followed by a combining mark still separates
      {".\u0301hidden", "\u0301hidden"},
      {"bad\xFF\xC3.txt", "bad\uFFFD\uFFFD.txt"},
      {"résumé – “final”.pdf", "résumé – “final”.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string cleaned = FileDropSanitizer::sanitize(c.input);
    EXPECT_EQ(cleaned, c.expected);
    expectSafeLeafName(cleaned);
  }
}

TEST(FileDropSanitizer, LongNamesKeepAShortExtensionAndCutBetweenCharacters) {
  const std::string acute = "e\u0301";             // one character, 3 bytes
  const std::string flag = "\U0001F1EB\U0001F1F7";  // one character, 8 bytes
  const std::string grin = "\U0001F600";            // one character, 4 bytes
  const std::string exactly255 = "a" + repeat("é", 127);
  const std::string fortyByteExtension = repeat("x", 40);
  struct Case {
    const char* label;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"one-byte stem with pdf", repeat("a", 296) + ".pdf", repeat("a", 251) + ".pdf"},
      {"extension too long to keep", repeat("b", 259) + "." + fortyByteExtension, repeat("b", 255)},
      {"32-byte extension is kept", repeat("c", 300) + "." + repeat("y", 32), repeat("c", 222) + "." + repeat("y", 32)},
      {"four-byte characters", repeat(grin, 80), repeat(grin, 63)},  // 252 bytes: 3 short of the limit
      {"combining sequences", repeat(acute, 100) + ".txt", repeat(acute, 83) + ".txt"},
      {"flags", repeat(flag, 40), repeat(flag, 31)},
      {"trailing dot only", repeat("d", 300) + ".", repeat("d", 255)},
      {"exactly 255 bytes", exactly255, exactly255},
      {"last dot wins", repeat("e", 150) + ".tar." + repeat("f", 150) + ".gz",
       repeat("e", 150) + ".tar." + repeat("f", 97) + ".gz"},
      // Mended: one character longer than the room would have left "" or a hidden ".pdf".
      {"first character longer than the room, with extension", "a" + repeat("\u0301", 300) + ".pdf",
       "a" + repeat("\u0301", 125) + ".pdf"},
      {"first character longer than the room, no extension", "a" + repeat("\u0301", 300), "a" + repeat("\u0301", 127)},
      {"after a dot was removed", "." + repeat("\u0301", 300) + ".pdf", repeat("\u0301", 125) + ".pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string cleaned = FileDropSanitizer::sanitize(c.input);
    EXPECT_EQ(cleaned, c.expected);
    expectSafeLeafName(cleaned);
  }
  EXPECT_EQ(FileDropSanitizer::maxUTF8Bytes, TavrelConstants::fileNameMaxUTF8Bytes);
}

TEST(FileDropSanitizer, AnyInputGivesASafeLeafName) {
  // Pieces that have each broken a name cleaner somewhere, in random mixes and lengths.
  const std::vector<std::string> pieces = {
      "/", "\\", ".", "..", ":", std::string(1, '\0'), "\n", "\t", " ", "\u00A0", "\u202E", "\u200D", "\uFEFF",
      "\u0301", "a", "Z", "é", "\U0001F600", "\U0001F1EB", "\xFF", "\xC3", "\xE2\x82", "\xF0\x9F\x98", ".pdf",
      "x.tar.gz", "\U0001F468\u200D\U0001F469\u200D\U0001F467", "ᄀ", "ᅡ", "ᆨ", "\u0E01\u0E31", "\x7F"};
  std::mt19937 random(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string name;
    const int count = std::uniform_int_distribution<int>(0, round % 3 == 0 ? 400 : 12)(random);
    for (int i = 0; i < count; ++i) name += pieces[random() % pieces.size()];
    SCOPED_TRACE(::testing::PrintToString(name));
    const std::string cleaned = FileDropSanitizer::sanitize(name);
    expectSafeLeafName(cleaned);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tavrel
