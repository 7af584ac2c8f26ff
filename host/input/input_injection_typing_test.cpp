#include <gtest/gtest.h>

#include "host/input/input_injection_test_support.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::InjectionRig;

struct Timed {
  double at;
  KeyEvent key;
};

std::vector<Timed> keys(const InjectionRig& rig) {
  std::vector<Timed> out;
  for (auto& p : rig.poster->posted()) {
    if (auto* k = std::get_if<KeyEvent>(&p.event)) out.push_back({p.at, *k});
  }
  return out;
}

TEST(InputInjectionTyping, ACharacterNeedingShiftIsPressedUnderShiftWithTheStrokesTimings) {
  InjectionRig rig;
  rig.service->typeText("A", rig.client);
  rig.settle();
  auto k = keys(rig);
  ASSERT_EQ(k.size(), 4u);
  EXPECT_EQ(k[0].key, (KeyEvent{56, true, 0x20000}));
  EXPECT_EQ(k[1].key, (KeyEvent{0, true, 0x20000}));
  EXPECT_EQ(k[2].key, (KeyEvent{0, false, 0x20000}));
  EXPECT_EQ(k[3].key, (KeyEvent{56, false, 0}));
  EXPECT_NEAR(k[1].at - k[0].at, 0.008, 1e-9);
  EXPECT_NEAR(k[2].at - k[1].at, 0.010, 1e-9);
  EXPECT_NEAR(k[3].at - k[2].at, 0.008, 1e-9);
}

TEST(InputInjectionTyping, ShiftAndOptionArePressedInOrderAndReleasedInReverse) {
  InjectionRig rig;
  rig.service->typeText("\u20AC", rig.client);  // Shift-Option-2 on the simulated layout
  rig.settle();
  auto k = keys(rig);
  ASSERT_EQ(k.size(), 6u);
  EXPECT_EQ(k[0].key, (KeyEvent{56, true, 0xA0000}));
  EXPECT_EQ(k[1].key, (KeyEvent{58, true, 0xA0000}));
  EXPECT_EQ(k[2].key, (KeyEvent{19, true, 0xA0000}));
  EXPECT_EQ(k[4].key, (KeyEvent{58, false, 0xA0000}));
  EXPECT_EQ(k[5].key, (KeyEvent{56, false, 0}));
}

struct StrokeCase {
  const char* name;
  const char* text;
  std::vector<KeyEvent> downs;
};

class TypedStrokeTest : public ::testing::TestWithParam<StrokeCase> {};

TEST_P(TypedStrokeTest, CharactersBecomeKeysOrUnicodeEvents) {
  InjectionRig rig;
  rig.service->typeText(GetParam().text, rig.client);
  rig.settle(5);
  std::vector<KeyEvent> downs;
  for (auto& t : keys(rig)) {
    if (t.key.down && t.key.keyCode != 56 && t.key.keyCode != 58) downs.push_back(t.key);
  }
  EXPECT_EQ(downs, GetParam().downs);
}

KeyEvent unicodeDown(std::u16string text) {
  KeyEvent e{0, true, 0};
  e.unicode = std::move(text);
  return e;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TypedStrokeTest,
    ::testing::Values(
        StrokeCase{"CrLfIsOneUnicodeStroke", "\r\n", {unicodeDown(u"\r\n")}},
        StrokeCase{"LineFeedIsReturn", "\n", {KeyEvent{36, true, 0}}},
        StrokeCase{"CarriageReturnIsReturn", "\r", {KeyEvent{36, true, 0}}},
        StrokeCase{"TabIsTab", "\t", {KeyEvent{48, true, 0}}},
        StrokeCase{"DeadKeyLetterIsUnicode", "h\u00E9", {KeyEvent{4, true, 0}, unicodeDown(u"\u00E9")}},
        StrokeCase{"EmojiClusterIsOneStroke", "\U0001F44D\U0001F3FD", {unicodeDown(u"\U0001F44D\U0001F3FD")}},
        StrokeCase{"OptionCharacter", "\u00A9", {KeyEvent{5, true, 0x80000}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InputInjectionTyping, TextOver4096BytesIsRefusedWithoutAJob) {
  InjectionRig rig;
  tavrel::testing::LogCapture log;
  rig.service->typeText(std::string(4097, 'a'), rig.client);
  rig.settle();
  EXPECT_EQ(log.count("typing REFUSED client=" + rig.client.shortID() + " bytes=4097 over max 4096"), 1u);
  EXPECT_TRUE(keys(rig).empty());
  EXPECT_EQ(rig.wakes, 0);

  rig.service->typeText(std::string(4096, 'a'), rig.client);
  rig.settle(0.001);
  EXPECT_EQ(log.count("typing begin client=" + rig.client.shortID() + " len=4096 keys=4096 unicode=0"), 1u);
}

TEST(InputInjectionTyping, EmptyTextBeginsAndEndsWithoutADoneLine) {
  InjectionRig rig;
  tavrel::testing::LogCapture log;
  rig.service->typeText("", rig.client);
  rig.settle();
  EXPECT_EQ(log.count("typing begin client=" + rig.client.shortID() + " len=0 keys=0 unicode=0"), 1u);
  EXPECT_EQ(log.count("typing done"), 0u);
  EXPECT_FALSE(rig.service->hasCurrentKeyboardJob());
}

TEST(InputInjectionTyping, PointerInputRunsBetweenStrokesAndKeysWaitForTheText) {
  InjectionRig rig;
  rig.service->typeText("ab", rig.client);
  rig.service->pressKey(TavrelKey::returnKey, rig.client);
  rig.layoutScheduler.runUntilIdle();
  rig.scheduler.advance(0.012);  // inside the gap after the first stroke
  rig.pointer(PointerPhase::move, 5, 5);
  rig.scheduler.advance(1);
  std::vector<std::string> order;
  for (auto& p : rig.poster->posted()) {
    if (auto* k = std::get_if<KeyEvent>(&p.event); k && k->down) order.push_back("key" + std::to_string(k->keyCode));
    if (std::holds_alternative<CursorWarp>(p.event)) order.push_back("move");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"key0", "move", "key11", "key36"}));
}

TEST(InputInjectionTyping, ALeavingClientCancelsItsRunAtTheNextStroke) {
  InjectionRig rig;
  tavrel::testing::LogCapture log;
  rig.service->typeText("abcdef", rig.client);
  rig.layoutScheduler.runUntilIdle();
  rig.scheduler.advance(0.030);  // two strokes out, the third waits its gap
  rig.run([&](InputInjectionService& s) { s.flush(rig.client); });
  EXPECT_EQ(log.count("typing cancelled at 2 of 6"), 1u);
  EXPECT_FALSE(rig.service->hasCurrentKeyboardJob());
}

TEST(InputInjectionTyping, TheLayoutTableIsBuiltOncePerSource) {
  InjectionRig rig;
  tavrel::testing::LogCapture log;
  rig.service->typeText("a", rig.client);
  rig.settle();
  rig.service->typeText("b", rig.client);
  rig.settle();
  EXPECT_EQ(log.count("typing layout com.apple.keylayout.US — "), 1u);

  auto swapped = SimKeyboardLayout::usLayout();
  std::swap(swapped[{6, 0}], swapped[{16, 0}]);  // z and y change places
  rig.layout->setLayout("com.apple.keylayout.German", swapped);
  rig.poster->take();
  rig.service->typeText("z", rig.client);
  rig.settle();
  EXPECT_EQ(log.count("typing layout com.apple.keylayout.German — "), 1u);
  EXPECT_EQ(keys(rig).at(0).key.keyCode, 16);

  rig.layout->setLayout(std::nullopt, {}, false);
  rig.poster->take();
  rig.service->typeText("z", rig.client);
  rig.settle();
  EXPECT_EQ(log.count("falling back to Unicode events"), 1u);
  EXPECT_EQ(keys(rig).at(0).key.unicode, u"z");
}

TEST(InputInjectionPaste, TextIsWrittenThenCommandVIsPressedAndTheNextJobWaits) {
  InjectionRig rig;
  tavrel::testing::LogCapture log;
  int hooks = 0;
  rig.service->setOnPasteboardWritten([&] { ++hooks; });
  rig.service->pasteText("hello", rig.client);
  rig.service->pressKey(TavrelKey::space, rig.client);
  rig.scheduler.advance(1);
  EXPECT_EQ(rig.pasteboard->string(), "hello");
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(log.count("dictation pasteboard wrote=1 changeCount 0→1"), 1u);
  auto k = keys(rig);
  ASSERT_EQ(k.size(), 6u);
  EXPECT_EQ(k[0].key, (KeyEvent{55, true, 0x100000}));
  EXPECT_EQ(k[1].key, (KeyEvent{9, true, 0x100000}));
  EXPECT_EQ(k[3].key, (KeyEvent{55, false, 0}));
  EXPECT_EQ(k[4].key.keyCode, 49);
  EXPECT_NEAR(k[4].at - k[3].at, 0.05, 1e-9);
}

TEST(InputInjectionPaste, UnderAHeldCommandOnlyVIsPressed) {
  InjectionRig rig;
  tavrel::testing::LogCapture log;
  rig.service->pressHIDKey(55, true, 0x100000, rig.client);
  rig.service->pasteText("x", rig.client);
  rig.scheduler.advance(1);
  auto k = keys(rig);
  ASSERT_EQ(k.size(), 3u);
  EXPECT_EQ(k[1].key, (KeyEvent{9, true, 0x100000}));
  EXPECT_EQ(k[2].key, (KeyEvent{9, false, 0x100000}));
  EXPECT_EQ(log.count("dictation posted V under held Command"), 1u);
}

struct ImageCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  bool accepted;
};

class PasteImageTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(PasteImageTest, OnlyPngIsWrittenAndPasted) {
  InjectionRig rig;
  rig.service->pasteImage(GetParam().bytes, rig.client);
  rig.scheduler.advance(1);
  EXPECT_EQ(rig.pasteboard->data(Pasteboard::pngType).has_value(), GetParam().accepted);
  EXPECT_EQ(keys(rig).size(), GetParam().accepted ? 4u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PasteImageTest,
    ::testing::Values(ImageCase{"SignatureOnly", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, true},
                      ImageCase{"Jpeg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 0x4A, 0x46, 0x49, 0x46}, false},
                      ImageCase{"Short", {0x89, 0x50, 0x4E}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InputInjectionPaste, AFailedWritePressesNothing) {
  InjectionRig rig;
  tavrel::testing::LogCapture log;
  rig.pasteboard->setWritable(false);
  rig.service->pasteText("lost", rig.client);
  rig.service->pressKey(TavrelKey::space, rig.client);
  rig.scheduler.advance(1);
  EXPECT_EQ(log.count("dictation pasteboard wrote=0"), 1u);
  auto k = keys(rig);
  ASSERT_EQ(k.size(), 2u) << "only the space";
  EXPECT_EQ(k[0].key.keyCode, 49);
}

}  // namespace
}  // namespace tavrel
