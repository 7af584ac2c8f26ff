#include "host/ui/settings/general_settings_model.h"

#include <gtest/gtest.h>

#include "host/ui/settings/notifications_settings_model.h"

namespace tavrel {
namespace {

using M = GeneralSettingsModel;
using Route = M::Route;

TEST(GeneralSettingsModel, BadgesAndProblemRowsFollowTheRoutes) {
  EXPECT_EQ(M::badge("Wi‑Fi", Route::ready()), (M::Badge{"green", "Wi‑Fi Ready"}));
  EXPECT_EQ(M::badge("Remote", Route::starting()), (M::Badge{"yellow", "Remote Starting…"}));
  EXPECT_EQ(M::badge("Remote", Route::notSetUp()), (M::Badge{"secondary", "Remote Not Set Up"}));
  // The reason is not in the badge: it is the card's problem row.
  EXPECT_EQ(M::badge("Wi‑Fi", Route::notWorking("why")), (M::Badge{"red", "Wi‑Fi Not Working"}));

  HostSessionService::ConnectionHealth health{Route::notWorking("No listening."), Route::notWorking("No server."), false};
  EXPECT_EQ(M::problemRows(health), (std::vector<std::string>{"Wi‑Fi: No listening.", "Remote: No server."}));
  health.wifi = Route::starting();
  EXPECT_EQ(M::problemRows(health), (std::vector<std::string>{"Remote: No server."}));
}

TEST(GeneralSettingsModel, ConnectedSummaryNamesUpToTwoDevices) {
  EXPECT_EQ(M::connectedSummary({}), "No device connected");
  EXPECT_EQ(M::connectedSummary({"Ada"}), "Ada connected");
  EXPECT_EQ(M::connectedSummary({"A", "B"}), "A, B connected");
  EXPECT_EQ(M::connectedSummary({"A", "B", "C", "D"}), "4 devices connected");
}

TEST(GeneralSettingsModel, SwitchCaptionsInTheOrderOfTheirConditions) {
  EXPECT_EQ(M::hideScreenCaption(false, true, true), "Blanks this computer’s screen; your device still sees it.");
  EXPECT_EQ(M::hideScreenCaption(true, true, true), "On · the screen blanks when a device connects");
  EXPECT_EQ(M::hideScreenCaption(true, false, true), "On · the screen is blank · Super+Alt+Shift+C shows it");
  EXPECT_EQ(M::hideScreenCaption(true, false, false), "On · the screen is blank · using this computer shows it");
  EXPECT_EQ(M::blockInputCaption(false),
            "Needs the Keyboard and Mouse step of Add a Device, which Tavrel also uses to control this computer.");
  EXPECT_EQ(M::blockInputCaption(true), std::nullopt);
  EXPECT_EQ(M::keepSilentCaption(false, true), "Mutes this computer’s speakers while a device is connected.");
  EXPECT_EQ(M::keepSilentCaption(true, true), "On · the speakers go silent when a device connects");
  EXPECT_EQ(M::keepSilentCaption(true, false), "On · the speakers are silent now");
}

// The texts name the keys of the chord the host grabs, in this desktop's words.
TEST(GeneralSettingsModel, TheHideScreenTextsNameTheEscapeChordTheHostGrabs) {
  const std::string keys = chordText(HostSessionService::curtainEscapeChord());
  EXPECT_EQ(keys, "Super+Alt+Shift+C");
  EXPECT_EQ(M::escapeChordText(), keys);
  EXPECT_TRUE(M::hideScreenInfo().ends_with("while sitting at this computer, press " + keys + "."));
  EXPECT_NE(M::blockInputInfo().find("Press " + keys + " on this computer to get the screen and keyboard back."),
            std::string::npos);
}

TEST(GeneralSettingsModel, KeepActiveCaptionTellsWhatTheComputersPowerAllows) {
  const std::string cant = "Remote can’t wake this computer if it sleeps.";
  struct Case {
    M::PowerFacts facts;
    std::string caption;
  };
  const Case cases[] = {
      {{.keepActive = true, .isRunning = true, .hasInternalBattery = true},
       "On · stays awake while the lid is open. Closing the lid still sleeps it."},
      // Nothing on this computer can hold it awake (no system bus): said, not claimed.
      {{.keepActive = true, .keepActiveHeld = false, .isRunning = true},
       "On \u00b7 not available: this computer\u2019s power service (logind) does not answer, so it may still sleep."},
      {{.keepActive = true, .hasInternalBattery = false}, "On · this computer stays awake. The screen can still turn "
                                                          "off."},
      {{.keepActive = false, .isRunning = false, .hasInternalBattery = true, .isOnACPower = false}, cant},
      {{.isRunning = true, .hasInternalBattery = true, .isOnACPower = false, .wakeOnNetwork = false},
       cant + " On battery — your computer won’t wake for a connection."},
      {{.isRunning = true, .hasInternalBattery = true, .isOnACPower = true, .wakeOnNetwork = false},
       cant + " Turn on Wake-on-LAN for this computer’s network adapter to reach it while it sleeps."},
      {{.isRunning = true, .wakeOnNetwork = true}, cant},
      {{.isRunning = true, .wakeOnNetwork = std::nullopt}, cant},
  };
  for (const auto& c : cases) EXPECT_EQ(M::keepActiveCaption(c.facts), c.caption) << c.caption;
}

TEST(GeneralSettingsModel, OpenAtLoginSaysTheFailureFirst) {
  using S = M::LoginStatus;
  EXPECT_EQ(M::openAtLoginCaption({S::requiresApproval, "disk full", false}), "disk full");
  EXPECT_FALSE(M::showsLoginApproval({S::requiresApproval, "disk full", false}));
  EXPECT_EQ(M::openAtLoginCaption({S::requiresApproval, std::nullopt, false}), "Waiting for your approval in the "
                                                                               "desktop’s startup applications.");
  EXPECT_TRUE(M::showsLoginApproval({S::requiresApproval, std::nullopt, false}));
  EXPECT_EQ(M::openAtLoginCaption({S::enabled, std::nullopt, false}),
            "After a restart, Tavrel is back once somebody logs in.");
  EXPECT_EQ(M::openAtLoginCaption({S::enabled, std::nullopt, true}), std::nullopt);
  EXPECT_EQ(M::openAtLoginCaption({S::enabled, std::nullopt, std::nullopt}), std::nullopt);
  EXPECT_NE(M::openAtLoginInfo(true).find("logs in by itself"), std::string::npos);
  EXPECT_NE(M::openAtLoginInfo(std::nullopt).find("waits for someone"), std::string::npos);
}

TEST(GeneralSettingsModel, NamesUpTo63BytesFitWhateverSurroundsThem) {
  EXPECT_FALSE(M::nameTooLong(std::string(63, 'a')));
  EXPECT_TRUE(M::nameTooLong(std::string(64, 'a')));
  std::string threeByte;
  for (int i = 0; i < 22; ++i) threeByte += "€";  // 66 bytes
  EXPECT_TRUE(M::nameTooLong(threeByte));
  EXPECT_FALSE(M::nameTooLong("  \n" + std::string(63, 'a') + " \t"));
  EXPECT_FALSE(M::nameTooLong(""));
}

TEST(GeneralSettingsModel, ThisComputersInfoAndVersionLine) {
  EXPECT_EQ(M::thisMacInfo(1).find("Computer Screen"), std::string::npos);
  EXPECT_NE(M::thisMacInfo(2).find("Computer Screen is the screen your devices see"), std::string::npos);
  EXPECT_EQ(M::versionLine(std::nullopt, "1.4 (212)"), "Tavrel 1.4 (212)");
  EXPECT_EQ(M::versionLine(std::string("1.5"), "1.4 (212)"), "Version 1.5 is ready to install");
}

TEST(NotificationsSettingsModel, CaptionsInTheOrderOfTheirConditions) {
  using N = NotificationsSettingsModel;
  using A = N::Authorization;
  EXPECT_EQ(N::forwardingCaption(false, true, true), "Needs Reading Notifications, below.");
  EXPECT_EQ(N::forwardingCaption(true, false, true), "Sends this computer’s notifications to your devices while "
                                                     "nobody is here.");
  EXPECT_EQ(N::forwardingCaption(true, true, true), "On · sent to your devices while nobody is here.");
  EXPECT_EQ(N::forwardingCaption(true, true, false),
            "On · no device can receive them yet. A device starts receiving after it next connects.");
  EXPECT_EQ(N::notifyOnConnectCaption(false, A::denied), "On Wi‑Fi or remotely · not again within five minutes.");
  EXPECT_EQ(N::notifyOnConnectCaption(true, A::denied), "On · the desktop isn’t showing Tavrel’s notifications.");
  EXPECT_EQ(N::notifyOnConnectCaption(true, A::notDetermined), "On · the desktop asks whether Tavrel may show "
                                                               "notifications.");
  EXPECT_EQ(N::notifyOnConnectCaption(true, A::authorized),
            "On · a notification each time a device connects after being away.");
  EXPECT_TRUE(N::notificationsRefused(true, A::denied));
  EXPECT_FALSE(N::notificationsRefused(false, A::denied));
  EXPECT_NE(N::fullDiskAccessInfo(true).find("nothing to do here"), std::string::npos);
  EXPECT_NE(N::fullDiskAccessInfo(false).find("the session bus doesn’t let it watch"), std::string::npos);
}

}  // namespace
}  // namespace tavrel
