#include <gtest/gtest.h>

#include "host/session/client_requests_fixture.h"

namespace tavrel::testing {
namespace {

class ClipboardTest : public ClientRequestsTest {
 protected:
  std::vector<std::string> clipboardTo(HostClientID id) const {
    std::vector<std::string> out;
    for (const auto& sent : sentOnLAN<msg::ClipboardText>(id)) out.push_back(sent.text);
    return out;
  }
  void copiedOnTheMac(const std::string& text) {
    onMain([&] { bench.neighbours.clipboardSync->onOutboundText(text); });
  }
};

// 300,000 bytes of two-scalar characters (a letter and a combining accent, 3 bytes each) so a
// cut at a byte count would split one.
std::string largeAccentedText() {
  std::string text;
  while (text.size() < 300'000) text += "e\xCC\x81";
  return text;
}

// Whole "e" + accent characters, and at most `limit` bytes.
void expectCutBetweenCharacters(const std::string& sent, const std::string& whole, std::size_t limit) {
  EXPECT_LE(sent.size(), limit);
  EXPECT_GT(sent.size(), limit - 3);
  EXPECT_EQ(sent.size() % 3, 0u) << "no character was split";
  EXPECT_EQ(whole.compare(0, sent.size(), sent), 0);
}

TEST_F(ClipboardTest, TheMacsClipboardReachesEachClientCutToItsLimit) {
  const HostClientID standard = clearedClient();
  const HostClientID saver = clearedClient({.mode = DataSaverMode::reduced});
  const HostClientID noVideo = clearedClient({.videoRoute = false});
  const std::string text = largeAccentedText();
  LogCapture log;
  copiedOnTheMac(text);

  ASSERT_EQ(clipboardTo(standard).size(), 1u);
  expectCutBetweenCharacters(clipboardTo(standard)[0], text, 262'144);
  ASSERT_EQ(clipboardTo(saver).size(), 1u);
  expectCutBetweenCharacters(clipboardTo(saver)[0], text, 4'096);
  EXPECT_TRUE(clipboardTo(noVideo).empty()) << "a client without video does not get the clipboard";
  EXPECT_EQ(log.count("clipboard outbound peers=2"), 1u);
}

TEST_F(ClipboardTest, WithNoAuthorisedClientNothingIsSentAndZeroIsLogged) {
  const HostClientID id = clearedClient();
  onMain([&] { service().setPeerAuthorized(id, false); });
  LogCapture log;
  copiedOnTheMac("hello");
  EXPECT_TRUE(clipboardTo(id).empty());
  EXPECT_EQ(log.count("clipboard outbound peers=0"), 1u);
}

TEST_F(ClipboardTest, AClientsClipboardIsPastedOnTheMacAndMirroredToTheOthers) {
  const HostClientID sender = clearedClient();
  const HostClientID saver = clearedClient({.mode = DataSaverMode::reduced});
  const HostClientID noVideo = clearedClient({.videoRoute = false});
  const std::string text = largeAccentedText();
  LogCapture log;
  lanMessage(sender, msg::ClipboardText{text}, true);

  const auto& pasted = bench.neighbours.clipboardSync->fakeWatch().written;
  ASSERT_EQ(pasted.size(), 1u);
  expectCutBetweenCharacters(pasted[0], text, 262'144);
  EXPECT_TRUE(clipboardTo(sender).empty()) << "not sent back to its sender";
  ASSERT_EQ(clipboardTo(saver).size(), 1u);
  expectCutBetweenCharacters(clipboardTo(saver)[0], text, 4'096);
  EXPECT_TRUE(clipboardTo(noVideo).empty());
  EXPECT_EQ(log.count("client=" + sender.shortID() + " clipboard inbound len=" + std::to_string(pasted[0].size())), 1u);
}

TEST_F(ClipboardTest, AReducedSendersClipboardIsCutToItsOwnLimitFirst) {
  const HostClientID sender = clearedClient({.mode = DataSaverMode::reduced});
  const HostClientID standard = clearedClient();
  const std::string text = largeAccentedText();
  lanMessage(sender, msg::ClipboardText{text}, true);
  const auto& pasted = bench.neighbours.clipboardSync->fakeWatch().written;
  ASSERT_EQ(pasted.size(), 1u);
  expectCutBetweenCharacters(pasted[0], text, 4'096);
  EXPECT_EQ(clipboardTo(standard), (std::vector<std::string>{pasted[0]}));
}

}  // namespace
}  // namespace tavrel::testing
