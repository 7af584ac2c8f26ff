#include "core/models/tavrel_user_facing_error.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(TavrelUserFacingError, FixedSentencesAreExact) {
  EXPECT_EQ(TavrelUserFacingError::macNoScreenLidClosed,
            "Its lid is closed and no display is connected. Open the lid or connect a display, then try again.");
  EXPECT_EQ(TavrelUserFacingError::macNoScreen, "No display is connected to it. Connect a display, then try again.");
  EXPECT_EQ(TavrelUserFacingError::macDisconnectedThisDevice, "Someone at the computer disconnected this device.");
  EXPECT_EQ(TavrelUserFacingError::macWentToSleep,
            "It went to sleep. On its Wi‑Fi, Try Again wakes it; from away it stays asleep until someone wakes it at "
            "the computer.");
  EXPECT_EQ(TavrelUserFacingError::macScreenRecordingOff,
            "Tavrel on this computer can’t record its screen right now. At the computer, open Tavrel’s Add a Device "
            "window and follow its Screen step, then open Tavrel again.");
  EXPECT_EQ(TavrelUserFacingError::macCaptureKeepsFailing,
            "This computer couldn’t start sharing its screen. Try again in a moment — if it keeps happening, quit "
            "Tavrel on the computer and open it again.");
  // The typographic characters are the real ones, not look-alikes.
  EXPECT_NE(TavrelUserFacingError::macWentToSleep.find("Wi\xE2\x80\x91" "Fi"), std::string_view::npos);
  EXPECT_NE(TavrelUserFacingError::macScreenRecordingOff.find("can\xE2\x80\x99t"), std::string_view::npos);
}

TEST(TavrelUserFacingError, EveryPieceOfEveryRowGivesItsSentence) {
  struct Case {
    int row;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {3, "ERROR 54", "The computer closed the connection. Check that Tavrel is still running on your computer, then "
                      "try again."},
      {3, "Link: connection reset",
       "The computer closed the connection. Check that Tavrel is still running on your computer, then try again."},
      {3, "ECONNRESET",
       "The computer closed the connection. Check that Tavrel is still running on your computer, then try again."},
      {4, "ERROR 57", "Lost the network link to the computer. Check Wi‑Fi, then try again."},
      {4, "Link: socket is not connected", "Lost the network link to the computer. Check Wi‑Fi, then try again."},
      {4, "ENOTCONN", "Lost the network link to the computer. Check Wi‑Fi, then try again."},
      {5, "ERROR 61", "The computer didn’t accept the connection. Quit Tavrel on your computer and open it again."},
      {5, "Link: connection refused",
       "The computer didn’t accept the connection. Quit Tavrel on your computer and open it again."},
      {5, "ECONNREFUSED", "The computer didn’t accept the connection. Quit Tavrel on your computer and open it again."},
      {6, "ERROR 51", "No network path to the computer. Join the same Wi‑Fi, or connect remotely."},
      {6, "Link: network is unreachable", "No network path to the computer. Join the same Wi‑Fi, or connect remotely."},
      {6, "NO ROUTE TO HOST", "No network path to the computer. Join the same Wi‑Fi, or connect remotely."},
      {6, "Link: network is down", "No network path to the computer. Join the same Wi‑Fi, or connect remotely."},
      {7, "ERROR 60", "The computer didn’t answer in time. Check that it’s on this Wi‑Fi, or connect remotely."},
      {7, "Link: etimedout", "The computer didn’t answer in time. Check that it’s on this Wi‑Fi, or connect remotely."},
      {9, "DNS", "Couldn’t find the computer on the network. Try again, or connect remotely."},
      {9, "Link: name resolution", "Couldn’t find the computer on the network. Try again, or connect remotely."},
      {9, "NODENAME NOR SERVNAME", "Couldn’t find the computer on the network. Try again, or connect remotely."},
      {10, "CANCELLED", "Connection cancelled."},
      {10, "Link: canceled", "Connection cancelled."},
      {11, "HEARTBEAT", "Lost contact with the computer. Check the network, then reconnect."},
      {13, "STREAM STOPPED BY MAC", "The computer stopped the session."},
      {14, "CONNECTION CLOSED", "Disconnected from the computer."},
      {14, "Link: control stream ended", "Disconnected from the computer."},
      {14, "STREAM ENDED", "Disconnected from the computer."},
      {15, "TCP RECEIVE", "Couldn’t stay connected to the computer. Check Wi‑Fi, then try again."},
      {15, "Link: connection failed", "Couldn’t stay connected to the computer. Check Wi‑Fi, then try again."},
      {15, "SEND FAILED", "Couldn’t stay connected to the computer. Check Wi‑Fi, then try again."},
      {15, "Link: browse failed", "Couldn’t stay connected to the computer. Check Wi‑Fi, then try again."},
      {16, "UPDATE TAVRELMAC", "Update Tavrel on your computer, then try again."},
      {17, "UPDATE TAVRELIOS", "Update Tavrel on this device, then try again."},
      {17, "Link: missing lan ephemeral", "Update Tavrel on this device, then try again."},
      {17, "MISSING LAN TRUST", "Update Tavrel on this device, then try again."},
      {18, "LAN SEAL", "Couldn’t make a secure Wi‑Fi connection. Try again."},
      {18, "Link: lan decrypt", "Couldn’t make a secure Wi‑Fi connection. Try again."},
      {18, "OPEN FAILED", "Couldn’t make a secure Wi‑Fi connection. Try again."},
      {18, "Link: ecdh", "Couldn’t make a secure Wi‑Fi connection. Try again."},
      {19, "LAN HANDSHAKE", "The secure Wi‑Fi connection took too long. Try again."},
      {19, "Link: local encryption handshake", "The secure Wi‑Fi connection took too long. Try again."},
      {19, "HANDSHAKE INCOMPLETE", "The secure Wi‑Fi connection took too long. Try again."},
      {20, "IDENTITY MISMATCH",
       "Another device on this Wi‑Fi answered for your computer, so Tavrel didn’t connect. Try again."},
      {21, "IDENTITY PROOF", "Couldn’t verify this computer. Add it again: on the computer, choose Add a Device."},
      {21, "Link: trust proof", "Couldn’t verify this computer. Add it again: on the computer, choose Add a Device."},
      {21, "EPHEMERAL PROOF", "Couldn’t verify this computer. Add it again: on the computer, choose Add a Device."},
      {21, "Link: session accept proof", "Couldn’t verify this computer. Add it again: on the computer, choose Add a "
                                         "Device."},
      {22, "COULD NOT SIGN LAN", "Couldn’t start a secure Wi‑Fi connection. Try again."},
      {23, "UNTRUSTED LOCAL", "Add this device from Tavrel on your computer first."},
      {23, "Link: enroll secret", "Add this device from Tavrel on your computer first."},
      {24, "GRANT SCREEN RECORDING", "On the computer, open Tavrel’s Add a Device window and finish the steps it "
                                     "shows."},
      {25, "SCREEN RECORDING REFUSED",
       "The computer refused to share its screen. Follow the Screen step in Tavrel’s Add a Device window there, then "
       "quit and reopen Tavrel."},
      {26, "SCREEN RECORDING",
       "Screen sharing is blocked on the computer. Follow the Screen step in Tavrel’s Add a Device window there, "
       "then quit and reopen Tavrel."},
      {26, "Link: declined tcc",
       "Screen sharing is blocked on the computer. Follow the Screen step in Tavrel’s Add a Device window there, "
       "then quit and reopen Tavrel."},
      {27, "SAME PHONE ALREADY", "This device is already connected. Disconnect the other session first."},
      {27, "Link: duplicate session", "This device is already connected. Disconnect the other session first."},
      {28, "PROTOCOL ERROR", "Something went wrong in the Tavrel link. Update both apps and try again."},
      {29, "FINISHING LOCAL ENCRYPTION", "Finishing the secure Wi‑Fi connection…"},
      {31, "BOTH LOCAL AND REMOTE ARE DOWN", "Offline — check the network, then quit and reopen Tavrel."},
      {32, "ALL VIEWERS IN BACKGROUND", "Every connected device is in the background — sharing paused."},
      {33, "MAC REMOTE IDENTITY REGENERATED", "This computer’s identity was reset — add your devices again."},
      {34, "ADVERTISING LOCAL", "Ready on Wi‑Fi and from anywhere…"},
      {35, "WAITING FOR IPHONE", "Waiting for a device to connect…"},
      {35, "Link: waiting for tavrelios", "Waiting for a device to connect…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << c.row << ": " << c.text);
    EXPECT_EQ(TavrelUserFacingError::message(c.text), c.expected);
  }
}

TEST(TavrelUserFacingError, RowOrderAndCombinedRows) {
  const std::string inTime = "The computer didn’t answer in time. Check that it’s on this Wi‑Fi, or connect remotely.";
  const std::string couldNotConnect =
      "Couldn’t connect to your computer. Check that Tavrel is running on it, then try again.";
  struct Case {
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {"", "Something went wrong. Try connecting again."},
      {" \t\n\u00A0\u2028 ", "Something went wrong. Try connecting again."},
      {"Operation timed out", inTime},
      {"approval timed out", "Connecting took too long. Keep Tavrel open on your computer, then try again."},
      {"heartbeat timed out", "Lost contact with the computer. Check the network, then reconnect."},
      {"allow prompt timed out", "allow prompt timed out"},  // row 8 is skipped for "allow"
      {"ECONNRESET", "The computer closed the connection. Check that Tavrel is still running on your computer, then "
                     "try again."},
      {"error 61 after error 60", "The computer didn’t accept the connection. Quit Tavrel on your computer and open "
                                  "it again."},
      {"TCP receive error", "Couldn’t stay connected to the computer. Check Wi‑Fi, then try again."},
      {"ECDH key agreement failed", "Couldn’t make a secure Wi‑Fi connection. Try again."},
      {"LAN handshake incomplete", "The secure Wi‑Fi connection took too long. Try again."},
      {"encrypted local link, streaming", "Connected over encrypted Wi‑Fi."},
      {"encrypted local link", "encrypted local link"},
      {"Keep the Mac awake", "Keep the Mac awake"},
      {"  Keep the Mac awake \n", "Keep the Mac awake"},
      {"NSCocoaErrorDomain domain=4", couldNotConnect},
      {"Something Exception happened", couldNotConnect},
      {"Networ\u212A is down", "No network path to the computer. Join the same Wi‑Fi, or connect remotely."},  // Kelvin sign
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TavrelUserFacingError::message(c.text), c.expected);
  }
}

TEST(TavrelUserFacingError, PeerToPeerFailuresNameTheMacWhenTheNameIsUsable) {
  const std::string didNotAnswer =
      " didn’t answer. It may be asleep, and Remote can’t wake it. On the computer, open Tavrel’s menu from its icon "
      "in the top bar and turn on Keep Active.";
  struct Case {
    const char* text;
    std::optional<std::string_view> macName;
    std::string expected;
  };
  const Case cases[] = {
      {"p2p connect: timed out", "Studio", "Studio" + didNotAnswer},
      {"p2p connect: timed out", "  Studio \n", "Studio" + didNotAnswer},
      {"P2P connect failed: Operation timed out (POSIX 60)", "Studio", "Studio" + didNotAnswer},
      {"p2p connect timeout", "POSIX Mac", "Your computer" + didNotAnswer},
      {"p2p connect error 60", "", "Your computer" + didNotAnswer},
      {"p2p connect etimedout", std::nullopt, "Your computer" + didNotAnswer},
      {"p2p connect: network is unreachable", "Studio",
       "No network connection. Check Wi‑Fi or cellular, then try again."},
      {"p2p connect: no route to host timed out", "Studio",
       "No network connection. Check Wi‑Fi or cellular, then try again."},
      {"p2p bind failed", std::nullopt, "Couldn’t reach your computer. Check that Tavrel is running on it, then try again."},
      {"p2p connect refused", "Studio", "Couldn’t reach Studio. Check that Tavrel is running on it, then try again."},
      {"p2p bind failed", "code=5", "Couldn’t reach your computer. Check that Tavrel is running on it, then try again."},
      {"ALPN mismatch timed out", "Studio", "Connection failed — update Tavrel on the computer and on this device."},
      {"missing p2pEndpointID", "Studio", "This version of Tavrel is too old — update it on this device."},
      {"p2p identity unavailable", "Studio", "Couldn’t prepare this device’s identity. Try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TavrelUserFacingError::message(c.text, c.macName), c.expected);
  }
}

}  // namespace
}  // namespace tavrel
