#pragma once

#include <string_view>

namespace tavrel::session_texts {

// The sentences of the status line and of the connection health, as the user reads them.
inline constexpr std::string_view kBothDown = "Both Local and Remote are down — check the network, then quit and reopen Tavrel.";
inline constexpr std::string_view kWaitingForDevice = "Waiting for a device (Local Bonjour + Remote P2P)…";
inline constexpr std::string_view kScreenRecordingRefused = "Screen recording was refused — turn Tavrel back on in System Settings → Privacy & Security → Screen & System Audio Recording, then quit and reopen it.";
inline constexpr std::string_view kLANNotListening = "Not listening on this network. Tavrel keeps trying.";
inline constexpr std::string_view kServerUnreachable = "Can’t reach Tavrel’s server. Tavrel keeps trying.";
inline constexpr std::string_view kRelayUnreachable = "Can’t reach Tavrel’s server, so devices away from this Wi‑Fi can’t connect. Tavrel keeps trying.";
inline constexpr std::string_view kLocalNetworkOffSentence = "Local Network is off for Tavrel, so devices on this Wi‑Fi can’t connect. Turn it on in Privacy & Security → Local Network.";

}  // namespace tavrel::session_texts
