#pragma once

// Messages that open, prove, pair and keep a session: heartbeat, capabilities, the LAN
// handshake, nearby pairing, trust and push registration, and the host's identity.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "core/models/client_capabilities.h"
#include "core/models/host_app_entry.h"
#include "core/models/host_features.h"
#include "core/protocol/tavrel_message_type.h"

namespace tavrel::msg {

struct Ping {
  static constexpr auto kType = TavrelMessageType::ping;
  bool operator==(const Ping&) const = default;
};

struct Pong {
  static constexpr auto kType = TavrelMessageType::pong;
  bool operator==(const Pong&) const = default;
};

struct UdpPort {
  static constexpr auto kType = TavrelMessageType::udpPort;
  std::uint16_t port = 0;
  bool operator==(const UdpPort&) const = default;
};

struct ClientCaps {
  static constexpr auto kType = TavrelMessageType::clientCaps;
  ClientCapabilities caps;
  bool operator==(const ClientCaps&) const = default;
};

struct AuthChallenge {
  static constexpr auto kType = TavrelMessageType::authChallenge;
  Bytes nonce;
  bool operator==(const AuthChallenge&) const = default;
};

struct LanHello {
  static constexpr auto kType = TavrelMessageType::lanHello;
  std::string macEndpointID;
  Bytes nonce;
  Bytes macSig;
  std::optional<std::string> machineFingerprint;
  bool operator==(const LanHello&) const = default;
};

struct LanSessionAccept {
  static constexpr auto kType = TavrelMessageType::lanSessionAccept;
  Bytes macEphPublic;
  Bytes macSig;
  bool operator==(const LanSessionAccept&) const = default;
};

struct LanSessionAck {
  static constexpr auto kType = TavrelMessageType::lanSessionAck;
  bool operator==(const LanSessionAck&) const = default;
};

struct PairingHello {
  static constexpr auto kType = TavrelMessageType::pairingHello;
  std::string phoneEndpointID;
  Bytes phoneEphPublic;
  std::string phoneDisplayName;
  std::optional<std::string> machineFingerprint;
  bool operator==(const PairingHello&) const = default;
};

struct PairingChallenge {
  static constexpr auto kType = TavrelMessageType::pairingChallenge;
  std::string macEndpointID;
  Bytes nonce;
  Bytes macEphPublic;
  Bytes macSig;
  bool operator==(const PairingChallenge&) const = default;
};

struct PairingConfirm {
  static constexpr auto kType = TavrelMessageType::pairingConfirm;
  bool operator==(const PairingConfirm&) const = default;
};

struct PairingComplete {
  static constexpr auto kType = TavrelMessageType::pairingComplete;
  std::string displayName;
  bool operator==(const PairingComplete&) const = default;
};

struct PairingReject {
  static constexpr auto kType = TavrelMessageType::pairingReject;
  std::string reason;
  bool operator==(const PairingReject&) const = default;
};

struct HostRelayInfo {
  static constexpr auto kType = TavrelMessageType::hostRelayInfo;
  std::vector<std::string> urls;
  bool operator==(const HostRelayInfo&) const = default;
};

struct ClientPushToken {
  static constexpr auto kType = TavrelMessageType::clientPushToken;
  std::string token;
  bool isProduction = false;
  bool operator==(const ClientPushToken&) const = default;
};

struct NotificationKey {
  static constexpr auto kType = TavrelMessageType::notificationKey;
  Bytes key;
  bool operator==(const NotificationKey&) const = default;
};

struct HostMacKind {
  static constexpr auto kType = TavrelMessageType::hostMacKind;
  std::optional<tavrel::HostMacKind> presented;
  std::optional<tavrel::HostMacKind> override;
  bool operator==(const HostMacKind&) const = default;
};

struct SetHostIdentity {
  static constexpr auto kType = TavrelMessageType::setHostIdentity;
  std::string name;
  HostMacKindWrite kind;
  bool operator==(const SetHostIdentity&) const = default;
};

struct HostFeatures {
  static constexpr auto kType = TavrelMessageType::hostFeatures;
  tavrel::HostFeatures features;
  bool operator==(const HostFeatures&) const = default;
};

struct SessionTrust {
  static constexpr auto kType = TavrelMessageType::sessionTrust;
  bool newlyPaired = false;
  bool operator==(const SessionTrust&) const = default;
};

}  // namespace tavrel::msg
