#include "host/app/terminal_pairing_prompt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/session/testing/session_bench.h"

namespace tavrel {
namespace {

TEST(TerminalPairingPromptTest, ShowsCodeWithSecondsLeftAndAnswersNearbyPairing) {
  testing::SessionBench bench;
  bench.make();
  std::shared_ptr<TerminalPairingPrompt> prompt;
  bench.onMain([&] {
    prompt = TerminalPairingPrompt::make(bench.service, bench.scheduler, stdout);
    EXPECT_EQ(prompt->render(), "");
    ASSERT_TRUE(bench.service->armPairingWindow());
    bench.service->p2pTicket.set(std::string("ticket"));
    bench.service->refreshPairingPayload();
  });
  bench.scheduler.advance(30);
  std::string shown;
  bench.onMain([&] { shown = prompt->render(); });
  EXPECT_NE(shown.find("(150 s left)"), std::string::npos);
  EXPECT_NE(shown.find(*bench.service->pairingPayloadString.get()), std::string::npos);
  EXPECT_NE(shown.find("█"), std::string::npos);

  // Declining a pending nearby pairing answers the phone and clears the prompt.
  const auto client = bench.addLANClient();
  bench.onMain([&] {
    bench.service->pendingNearbyPairing.set(HostSessionService::NearbyPairingPrompt{client, "123 456", "Ada"});
    shown = prompt->render();
    prompt->answer("d");
  });
  EXPECT_NE(shown.find("Ada wants to pair. Code: 123 456"), std::string::npos);
  EXPECT_EQ(bench.service->pendingNearbyPairing.get(), std::nullopt);
  EXPECT_EQ(bench.neighbours.journal->count("lan.sendThenDrop " + client.shortID() +
                                            " pairingReject Nearby pairing cancelled: Declined on the Mac"),
            1u);
}

// While only the time left moves on, the terminal gets a short line every 30 s, not the
// whole code and QR again every second; a new code is shown in full.
TEST(TerminalPairingPromptTest, PrintsTheCodeOnceThenTheTimeLeftEveryThirtySeconds) {
  testing::SessionBench bench;
  bench.make();
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  ASSERT_NE(out, nullptr);
  std::shared_ptr<TerminalPairingPrompt> prompt;
  bench.onMain([&] {
    ASSERT_TRUE(bench.service->armPairingWindow());
    bench.service->p2pTicket.set(std::string("ticket"));
    bench.service->refreshPairingPayload();
    prompt = TerminalPairingPrompt::make(bench.service, bench.scheduler, out);
    prompt->start();
  });
  bench.scheduler.advance(65);
  std::string firstCode;
  bench.onMain([&] {
    firstCode = *bench.service->pairingPayloadString.get();
    ASSERT_TRUE(bench.service->armPairingWindow());  // a new enrol secret: a new code
  });
  bench.scheduler.advance(2);
  bench.onMain([&] { prompt->stop(); });
  std::fflush(out);
  const std::string printed(buffer, size);
  std::fclose(out);
  std::free(buffer);

  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = printed.find(text); at != std::string::npos; at = printed.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(firstCode), 1u) << printed;
  EXPECT_EQ(count("Pairing window open: 150 s left\n"), 1u) << printed;
  EXPECT_EQ(count("Pairing window open: 120 s left\n"), 1u) << printed;
  EXPECT_EQ(count(" s left\n"), 2u) << printed;
  EXPECT_EQ(count("Scan with the phone"), 2u) << printed;
  EXPECT_NE(printed.find(*bench.service->pairingPayloadString.get()), std::string::npos);
}

TEST(TerminalPairingPromptTest, QrCodeHasOneLinePerTwoModuleRows) {
  auto qr = TerminalPairingPrompt::qrText("hello");
  ASSERT_TRUE(qr.has_value());
  // Version 1 is 21 modules wide; with a quiet zone of 2 on each side, 25 rows in 13 lines.
  EXPECT_EQ(std::count(qr->begin(), qr->end(), '\n'), 13);
}

}  // namespace
}  // namespace tavrel
