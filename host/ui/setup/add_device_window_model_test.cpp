#include "host/ui/setup/add_device_window_model.h"

#include <gtest/gtest.h>

#include "host/services/pairing_qr_code.h"

namespace tavrel {
namespace {

using M = AddDeviceWindowModel;

M::Inputs ready() {
  M::Inputs in;
  in.checks = {.displayReachable = true, .pipewire = true, .accessibilityBus = true};
  in.hasScreenRecording = true;
  in.hasAccessibility = true;
  in.isRunning = true;
  in.localName = "studio";
  return in;
}

TEST(AddDeviceWindowModel, ThePaneFollowsTheFirstRuleThatHolds) {
  struct Case {
    const char* name;
    void (*change)(M::Inputs&);
    M::Pane pane;
    const char* title;
  };
  const Case cases[] = {
      {"ready", [](M::Inputs&) {}, M::Pane::ready, "Add a Device"},
      {"no input even while running and pairing",
       [](M::Inputs& in) {
         in.hasAccessibility = false;
         in.pairingEnrollmentActive = true;
       },
       M::Pane::setup, "Set Up Tavrel"},
      {"no capture", [](M::Inputs& in) { in.hasScreenRecording = false; }, M::Pane::setup, "Set Up Tavrel"},
      {"not running", [](M::Inputs& in) { in.isRunning = false; }, M::Pane::starting, "Add a Device"},
      {"open window hides the paired pane",
       [](M::Inputs& in) {
         in.pairingEnrollmentActive = true;
         in.lastEnrolledPhoneName = "Ada's phone";
       },
       M::Pane::code, "Add a Device"},
      {"paired", [](M::Inputs& in) { in.lastEnrolledPhoneName = "Ada's phone"; }, M::Pane::paired, "Add a Device"},
  };
  for (const auto& c : cases) {
    auto in = ready();
    c.change(in);
    EXPECT_EQ(M::pane(in), c.pane) << c.name;
    EXPECT_EQ(M::windowTitle(in), c.title) << c.name;
  }
}

TEST(AddDeviceWindowModel, EachMissingPieceSaysWhatIsMissingAndHowToFixIt) {
  auto in = ready();
  for (const auto& row : M::permissionRows(in)) EXPECT_EQ(row.state, M::PermissionState::granted) << row.key;

  in.checks = {};
  in.hasScreenRecording = false;
  in.hasAccessibility = false;
  auto rows = M::permissionRows(in);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].key, "display");
  EXPECT_EQ(rows[0].step, 1);
  EXPECT_NE(rows[0].detail.find("No X display answers. Log in to an X11 desktop session"), std::string::npos);
  EXPECT_NE(rows[1].detail.find("It needs the X display too."), std::string::npos);
  EXPECT_NE(rows[2].detail.find("systemctl --user start pipewire wireplumber"), std::string::npos);
  EXPECT_NE(rows[3].detail.find("Install at-spi2-core"), std::string::npos);
  for (const auto& row : rows) EXPECT_EQ(row.state, M::PermissionState::missing) << row.key;

  // Before the first look at the desktop answers, no row gives a fix it cannot know yet.
  in.checksPending = true;
  for (const auto& row : M::permissionRows(in)) {
    EXPECT_TRUE(row.detail.ends_with(M::PermissionRow::kChecking)) << row.key;
    EXPECT_EQ(row.detail.find("Install"), std::string::npos) << row.key;
  }
  in.checksPending = false;

  // A display that answers but lacks the extensions, and one that refused the capture.
  in.checks.displayReachable = true;
  rows = M::permissionRows(in);
  EXPECT_NE(rows[0].detail.find("DAMAGE, XFIXES or MIT-SHM"), std::string::npos);
  EXPECT_NE(rows[1].detail.find("no XTEST extension"), std::string::npos);
  in.refusedByCapture = true;
  rows = M::permissionRows(in);
  EXPECT_EQ(rows[0].state, M::PermissionState::refused);
  EXPECT_NE(rows[0].detail.find("(xhost)"), std::string::npos);
  EXPECT_EQ(M::setupDetail(in), "This desktop won’t let Tavrel see its screen, so this computer can’t be shared yet.");

  in.refusedByCapture = false;
  in.hasScreenRecording = true;
  EXPECT_EQ(M::setupDetail(in).rfind("One more.", 0), 0u);
  EXPECT_STREQ(M::stateIcon(M::PermissionState::refused), "exclamationmark.triangle.fill");
  EXPECT_STREQ(M::spokenState(M::PermissionState::unknown), "not known yet");
}

TEST(AddDeviceWindowModel, TheCodeSectionWaitsThenSaysPairingByNameStillWorks) {
  auto in = ready();
  in.pairingEnrollmentActive = true;
  EXPECT_EQ(M::codeSectionText(in), "Preparing the code…");
  in.ticketIsSlow = true;
  const auto slow = M::codeSectionText(in);
  EXPECT_EQ(slow.rfind("This computer can’t reach Tavrel’s server right now", 0), 0u);
  in.ticketIsSlow = false;
  in.p2pTransportFailed = true;
  EXPECT_EQ(M::codeSectionText(in), slow);
  // A code that arrives replaces the slow text at once.
  in.ticketIsSlow = true;
  in.pairingPayloadString = "{}";
  EXPECT_EQ(M::codeSectionText(in).rfind("In Tavrel on your iPhone or iPad, add a computer", 0), 0u);

  EXPECT_NE(M::nearbySectionText(in).find("— “studio” appears there."), std::string::npos);
  in.customHostDisplayName = "Desk";
  EXPECT_NE(M::nearbySectionText(in).find("“Desk”"), std::string::npos);
}

TEST(AddDeviceWindowModel, TheCountdownRoundsUpAndStopsAtZero) {
  const struct {
    std::optional<double> until;
    const char* text;
  } cases[] = {{1180.0, "Pairing ends in 3:00"}, {1059.2, "Pairing ends in 1:00"},
               {1000.2, "Pairing ends in 0:01"}, {1000.0, "Pairing ends in 0:00"},
               {990.0, "Pairing ends in 0:00"},  {std::nullopt, "Pairing ends in 0:00"},
               {1061.0, "Pairing ends in 1:01"}};
  for (const auto& c : cases) EXPECT_EQ(M::countdownText(c.until, 1000.0), c.text);
}

TEST(AddDeviceWindowModel, TheAlertAsksUntilAcceptedThenTheBannerWaits) {
  auto in = ready();
  EXPECT_FALSE(M::showsAlert(in));
  EXPECT_FALSE(M::waitingBanner(in));
  EXPECT_EQ(M::alertTitle(std::nullopt), "A device wants to pair");
  EXPECT_EQ(M::alertMessage(std::nullopt),
            "Code: \n\nAccept only if this matches the code on the device. Both sides have to agree.");

  in.pendingNearbyPairing = M::NearbyPrompt{.code = "042917", .phoneDisplayName = "Ada's phone"};
  EXPECT_TRUE(M::showsAlert(in));
  EXPECT_FALSE(M::waitingBanner(in));
  EXPECT_EQ(M::alertTitle(in.pendingNearbyPairing), "Ada's phone wants to pair");
  EXPECT_EQ(M::alertMessage(in.pendingNearbyPairing),
            "Code: 042917\n\nAccept only if this matches the code on Ada's phone. Both sides have to agree.");

  in.pendingNearbyPairing->macAccepted = true;
  EXPECT_FALSE(M::showsAlert(in));
  EXPECT_EQ(M::waitingBanner(in), "Waiting for Ada's phone to confirm 042917…");

  // A present prompt always names its device, even with an empty name.
  EXPECT_EQ(M::alertTitle(M::NearbyPrompt{.code = "1", .phoneDisplayName = ""}), " wants to pair");
}

TEST(PairingQRCode, EncodesTextAndRefusesNothing) {
  const auto code = PairingQRCode::encode(R"({"v":1,"ticket":"abc"})", PairingQRCode::Correction::medium);
  ASSERT_TRUE(code);
  EXPECT_GE(code->width, 21);
  EXPECT_EQ(code->modules.size(), static_cast<std::size_t>(code->width * code->width));
  // The finder pattern's corner is dark; outside the symbol is light.
  EXPECT_TRUE(code->dark(0, 0));
  EXPECT_FALSE(code->dark(-1, 0));
  EXPECT_FALSE(code->dark(code->width, 0));
  EXPECT_EQ(PairingQRCode::encode("", PairingQRCode::Correction::low).error(), PairingQRCode::Error::emptyText);
  // Beyond the largest symbol's capacity.
  EXPECT_EQ(PairingQRCode::encode(std::string(8000, 'x'), PairingQRCode::Correction::medium).error(),
            PairingQRCode::Error::encoderRefused);
}

}  // namespace
}  // namespace tavrel
