#include "host/app/terminal_pairing_prompt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/session/testing/session_bench.h"
#include "host/session/trusted_phone_store.h"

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
  EXPECT_NE(shown.find("Ada wants to pair.\nCode: 123 456\n"), std::string::npos);
  EXPECT_EQ(bench.service->pendingNearbyPairing.get(), std::nullopt);
  EXPECT_EQ(bench.neighbours.journal->count("lan.sendThenDrop " + client.shortID() +
                                            " pairingReject Nearby pairing cancelled: Declined on the computer"),
            1u);
}

// A phone names itself: its name may carry terminal escapes, line breaks that forge a code line
// of its own, or a megabyte. The prompt shows it escaped and cut, and the code on its own line.
TEST(TerminalPairingPromptTest, ShowsAPhoneNameEscapedAndNeverOnTheCodeLine) {
  testing::SessionBench bench;
  bench.make();
  std::shared_ptr<TerminalPairingPrompt> prompt;
  const auto client = bench.addLANClient();
  const std::string forged = "Ada\x1b[2J\nCode: 999 999\r" + std::string(1 << 20, 'x');
  std::string shown;
  bench.onMain([&] {
    prompt = TerminalPairingPrompt::make(bench.service, bench.scheduler, stdout);
    bench.service->pendingNearbyPairing.set(HostSessionService::NearbyPairingPrompt{client, "123 456", forged});
    shown = prompt->render();
  });
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_EQ(shown.find("\nCode: 999 999"), std::string::npos);
  EXPECT_NE(shown.find("Ada\\u{1b}[2J\\nCode: 999 999\\r"), std::string::npos) << shown.substr(0, 80);
  EXPECT_NE(shown.find(" wants to pair.\nCode: 123 456\n"), std::string::npos);
  EXPECT_LT(shown.size(), 600u);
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

// What the terminal printed into a memory stream.
class PrintedLines {
 public:
  PrintedLines() : file_(open_memstream(&buffer_, &size_)) {}
  ~PrintedLines() {
    std::fclose(file_);
    std::free(buffer_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// While nothing is paired, the start says how to open the pairing window and the command a
// phone pairs with; "p" opens the window; an unpaired phone's refusal and a new pairing are
// told as the step to take on this host, with the command to run.
TEST(TerminalPairingPromptTest, SaysHowToPairAndPOpensTheWindow) {
  struct Case {
    bool readsKeys;
    std::string hint;
  };
  for (const Case& c : {Case{true, "type p and press Return here"}, Case{false, "start the host with --pair"}}) {
    SCOPED_TRACE(c.hint);
    testing::SessionBench bench;
    bench.make();
    PrintedLines out;
    std::shared_ptr<TerminalPairingPrompt> prompt;
    const std::string pairCommand = "/opt/t/tavrel-client 192.0.2.7 40123 --identity ~/.tavrel-phone --pair";
    bench.onMain([&] {
      prompt = TerminalPairingPrompt::make(bench.service, bench.scheduler, out.file(),
                                           {.clientProgram = "/opt/t/tavrel-client",
                                            .hostAddress = "192.0.2.7",
                                            .readsKeys = c.readsKeys});
      prompt->start();
      prompt->listening(40123);
    });
    std::string printed = out.text();
    EXPECT_NE(printed.find("Nothing is paired with this computer yet. To pair a phone"), std::string::npos) << printed;
    EXPECT_NE(printed.find(c.hint), std::string::npos) << printed;
    EXPECT_NE(printed.find(pairCommand), std::string::npos) << printed;

    // Lines that mean nothing here change nothing; "p" opens the window at once.
    bench.onMain([&] { prompt->answer("q"); });
    EXPECT_FALSE(bench.service->pairingEnrollmentActive.get());
    bench.onMain([&] { prompt->answer("p"); });
    EXPECT_TRUE(bench.service->pairingEnrollmentActive.get());
    printed = out.text();
    EXPECT_NE(printed.find("Pairing window open (180 s left)"), std::string::npos) << printed;
    EXPECT_NE(printed.find("pairs nearby with:\n  " + pairCommand), std::string::npos) << printed;

    bench.onMain([&] {
      bench.service->statusDetail.set(
          std::string("Choose Add a Device on this computer and use its pairing code to add this device."));
    });
    printed = out.text();
    EXPECT_NE(printed.find("not paired with this computer tried to connect and was refused"), std::string::npos)
        << printed;

    bench.onMain([&] { bench.service->trustedPhones().allow(std::string(64, 'a'), "Ada", std::nullopt); });
    printed = out.text();
    EXPECT_NE(printed.find("Paired Ada. It can connect now:\n  /opt/t/tavrel-client 192.0.2.7 40123 --identity "
                           "~/.tavrel-phone --seconds 3600 --video -"),
              std::string::npos)
        << printed;
    bench.onMain([&] { prompt->stop(); });
  }
}

TEST(TerminalPairingPromptTest, QrCodeHasOneLinePerTwoModuleRows) {
  auto qr = TerminalPairingPrompt::qrText("hello");
  ASSERT_TRUE(qr.has_value());
  // Version 1 is 21 modules wide; with a quiet zone of 2 on each side, 25 rows in 13 lines.
  EXPECT_EQ(std::count(qr->begin(), qr->end(), '\n'), 13);
}

}  // namespace
}  // namespace tavrel
