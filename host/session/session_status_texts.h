#pragma once

#include <string_view>

namespace tavrel::session_texts {

// The sentences of the status line and of the connection health, as the user reads them.
inline constexpr std::string_view kBothDown = "Both Local and Remote are down — check the network, then quit and reopen Tavrel.";
inline constexpr std::string_view kWaitingForDevice = "Waiting for a device (Local Bonjour + Remote P2P)…";
// On X the server decides whether Tavrel may capture: it needs these extensions of it.
inline constexpr std::string_view kScreenRecordingRefused =
    "Screen recording was refused — this desktop’s X server doesn’t let Tavrel capture the screen (it needs the "
    "MIT-SHM, DAMAGE and XFIXES extensions). Start Tavrel in a desktop session that has them, then quit and reopen it.";
inline constexpr std::string_view kScreenRecordingOff =
    "Screen recording is off — this desktop’s X server doesn’t let Tavrel capture the screen (it needs the MIT-SHM, "
    "DAMAGE and XFIXES extensions). Start Tavrel in a desktop session that has them, then quit and reopen Tavrel.";
inline constexpr std::string_view kCaptureAndInputMissing =
    "Tavrel can’t capture or drive this desktop: start it in an X session whose server has the MIT-SHM, DAMAGE, XFIXES "
    "and XTEST extensions.";
inline constexpr std::string_view kLANNotListening = "Not listening on this network. Tavrel keeps trying.";
inline constexpr std::string_view kServerUnreachable = "Can’t reach Tavrel’s server. Tavrel keeps trying.";
inline constexpr std::string_view kRelayRefusedToken =
    "The relay refused this host’s token, so devices away from this Wi‑Fi can’t connect. Check the relay token in the settings.";
inline constexpr std::string_view kRelayUnreachable = "Can’t reach Tavrel’s server, so devices away from this Wi‑Fi can’t connect. Tavrel keeps trying.";
inline constexpr std::string_view kLocalNetworkOffSentence =
    "Local Network is off for Tavrel, so devices on this Wi‑Fi can’t connect. Allow Tavrel’s port through this "
    "computer’s firewall.";

}  // namespace tavrel::session_texts
