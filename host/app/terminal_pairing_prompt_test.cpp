#include "host/app/terminal_pairing_prompt.h"

#include <gtest/gtest.h>

#include <cstdio>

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

TEST(TerminalPairingPromptTest, QrCodeHasOneLinePerTwoModuleRows) {
  auto qr = TerminalPairingPrompt::qrText("hello");
  ASSERT_TRUE(qr.has_value());
  // Version 1 is 21 modules wide; with a quiet zone of 2 on each side, 25 rows in 13 lines.
  EXPECT_EQ(std::count(qr->begin(), qr->end(), '\n'), 13);
}

}  // namespace
}  // namespace tavrel
