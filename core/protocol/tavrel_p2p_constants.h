#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"

namespace tavrel {

class UserDefaults;

// One relay server of the peer-to-peer transport. `authToken` is a secret: never log it (log
// the `url`).
struct RelayEndpoint {
  std::string url;
  std::optional<std::uint16_t> quicPort;
  std::optional<std::string> authToken;
  bool operator==(const RelayEndpoint&) const = default;
};

// What both ends of the peer-to-peer transport agree on and what the host's adapter tunes
// itself by, plus small classifiers of the transport's remote-address texts (relayed or
// direct, which relay, IPv4 or IPv6, local network or internet, fit for a ticket). None of
// the classifiers fails: where nothing fits, the answer is absent or false.
struct TavrelP2PConstants {
  // The one protocol name (ALPN) offered and accepted.
  static constexpr std::string_view alpnString = "quolm.tavrel/1";
  static ByteView alpn() { return asBytes(alpnString); }

  // The first byte of every unidirectional stream: the wire code of the message it carries.
  enum class UniStreamKind : std::uint8_t {
    videoFrame = 0x01,
    micBundle = 0x46,
    deskScoped = 0x77,
    backdropStill = 0x1C,
    clipboardText = 0x25,
    fileBody = 0x38,
    audioBundle = 0x42,
    cameraFrame = 0x50,
  };
  static std::optional<UniStreamKind> uniStreamKind(std::uint8_t byte);

  // Stream priorities handed to the transport; higher is served first. Video streams count
  // down from videoCeiling, one per frame, and start again at videoCeiling when the next value
  // would reach videoFloor.
  struct StreamPriority {
    static constexpr std::int32_t control = 2147483647;
    static constexpr std::int32_t audio = 2147483646;
    static constexpr std::int32_t cameraCeiling = 2147483645;
    static constexpr std::int32_t cameraFloor = 1;
    static constexpr std::int32_t videoCeiling = 0;
    static constexpr std::int32_t videoFloor = -2147483645;
    static constexpr std::int32_t backdrop = -2147483646;
    static constexpr std::int32_t clipboard = -2147483647;
    static constexpr std::int32_t fileTransfer = -2147483647 - 1;
  };

  enum class DirectPathScope : std::uint8_t { lan, wan };
  enum class DirectPathFamily : std::uint8_t { v4, v6 };
  static std::string_view rawValue(DirectPathScope scope) { return scope == DirectPathScope::lan ? "lan" : "wan"; }
  static std::string_view rawValue(DirectPathFamily family) { return family == DirectPathFamily::v4 ? "v4" : "v6"; }
  static std::optional<DirectPathScope> directPathScopeFromRaw(std::string_view rawValue);
  static std::optional<DirectPathFamily> directPathFamilyFromRaw(std::string_view rawValue);

  // Limits and timeouts (seconds).
  static constexpr std::int64_t maxInFlightVideoUnis = 6;
  static constexpr std::int64_t keyframeUniReserve = 3;
  static constexpr std::int64_t maxInFlightAudioUnis = 8;
  static constexpr double sessionReadyTimeout = 55.0;
  static constexpr double controlStreamAcceptTimeout = 15.0;
  static constexpr double authorizeTimeout = 30.0;
  static constexpr double backgroundedViewerTimeout = 45.0;
  static constexpr double connectionIdleTimeout = 30.0;
  static constexpr double denyCooldown = 8.0;
  static constexpr double p2pDialTimeout = 10.0;
  static constexpr double p2pRelayCandidateTimeout = 6.0;
  static constexpr double p2pResumeWindow = 60.0;
  static constexpr double ticketRefreshInterval = 45.0;
  static constexpr double ticketRelayGrace = 5.0;
  static constexpr double relayReachGrace = 15.0;
  static constexpr double relayRecheckPatience = 2.0;
  static constexpr std::uint16_t defaultRelayQuicPort = 7842;
  static constexpr std::int64_t directPathMemoryLimit = 4;
  static constexpr double directPathMemoryTTL = 1209600.0;
  static constexpr std::int64_t relayBitrateCeiling = 6'000'000;
  static constexpr double linkStatsInterval = 1.0;
  static constexpr double linkStatsFirstSampleDelay = 0.25;
  static constexpr std::uint64_t datagramSendBufferSize = 1'048'576;
  static constexpr std::uint64_t linkStatsEarlySampleMaxRTTMs = 60;
  static constexpr std::int64_t linkStatsEarlySampleMinCapacityBps = 20'000'000;

  static constexpr std::string_view peerReplacedCloseReason = "Replaced by newer dial from same phone";
  static constexpr std::string_view macKeychainAccount = "quolm.tavrel.p2p.mac.secret";
  static constexpr std::string_view phoneKeychainAccount = "quolm.tavrel.p2p.phone.secret";

  // The built-in relays, in order; both take the same access token on the same QUIC port.
  static constexpr std::array<std::string_view, 2> relayURLs = {
      "https://relay-use.tavrel.invalid/",
      "https://relay-euw.tavrel.invalid/",
  };
  // The relays' access token is a setting of the standard suite under this key; when the key
  // holds no non-empty text the built-in default applies. Neither value is ever logged.
  static constexpr std::string_view relayAccessTokenKey = "quolm.tavrel.p2p.relayAccessToken";
  static constexpr std::string_view defaultRelayAccessToken =
      "d2a94e0c7b13f856a0e7c3d9b8f142a6e5c07d3b91f8a24c6e0b7d5a3f19c82e";
  static std::string relayAccessToken(const UserDefaults& defaults);

  // The built-in relays with the access token of the settings, or with a given token.
  static std::vector<RelayEndpoint> relays(const UserDefaults& defaults);
  static std::vector<RelayEndpoint> relays(std::string_view accessToken);
  // The adapter always binds with the built-in relays.
  static constexpr bool hasConfiguredRelays = true;

  // --- Address classifiers.
  // The lower-case host of a relay URL or of a "host:port/..." text, without trailing dots.
  static std::optional<std::string> relayHost(std::string_view remoteAddr);
  static bool isOwnRelay(std::string_view remoteAddr);
  // The first dot-separated label of the relay host, shown as the relay's short name.
  static std::optional<std::string> relayShortLabel(std::string_view remoteAddr);
  // The relay URLs a dialling client tries, in order: the stored one first, then the built-in
  // ones that are not the same relay.
  static std::vector<std::string> dialRelayCandidates(std::optional<std::string_view> storedRelayURL);
  static std::optional<DirectPathFamily> directPathFamily(std::string_view remoteAddr);
  static std::optional<DirectPathScope> directPathScope(std::string_view remoteAddr);
  // A direct address worth remembering: a port other than 0, a host with a scope, not
  // loopback.
  static bool isRecordableDirectAddress(std::string_view address);
  // A recordable address that is not link-local either.
  static bool isTicketableDirectAddress(std::string_view address);

  TavrelP2PConstants() = delete;
};

}  // namespace tavrel
