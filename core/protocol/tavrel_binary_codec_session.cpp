// Payloads of the messages that open, prove, pair and keep a session. The handshake and
// pairing messages carry keys, nonces and signatures whose lengths the link crypto checks;
// here they are only laid out.

#include <limits>

#include "core/protocol/tavrel_binary_codec_payloads.h"

namespace tavrel::codec_detail {
namespace {

constexpr std::size_t maxRelayURLs = std::numeric_limits<std::uint8_t>::max();
constexpr std::size_t phoneEphPublicBytes = 32;
// A fit-screen side below this is no request.
constexpr std::uint32_t minFitScreenPixels = 2;

// An optional text at the tail: read when a byte remains; an empty text reads as absent.
WireResult<std::optional<std::string>> readOptionalTailString(BinaryReader& reader) {
  if (reader.remainingByteCount() < 1) return std::optional<std::string>();
  TAVREL_WIRE_READ(text, reader.readString());
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

std::optional<Bytes> absentWhenEmpty(Bytes bytes) {
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

std::optional<std::string> absentWhenEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The optional tail of `clientCaps`, in wire order; the ephemeral key and its signature
// travel as one pair.
enum CapsTail {
  p2pEndpointIDSlot,
  authSignatureSlot,
  viewportModeSlot,
  phoneEphemeralPairSlot,
  enrollSecretSlot,
  machineFingerprintSlot,
  dataSaverModeSlot,
  backdropFormatsSlot,
  prefersCurtainSlot,
  fitScreenAskSlot,
  audioAskSlot,
  micAskSlot,
  muteAskSlot,
  deviceKindSlot,
  cameraAskSlot,
  featuresSlot,
  capsTailSlotCount,
};

// How many tail slots a writer writes: up to and including the last present one. An absent
// slot before it takes its placeholder, so every later field keeps its place.
int capsTailSlotsToWrite(const ClientCapabilities& c) {
  const bool present[capsTailSlotCount] = {
      c.p2pEndpointID.has_value(),  c.authSignature.has_value(),      c.viewportMode.has_value(),
      c.phoneEphPublic.has_value(), c.enrollSecret.has_value(),       c.machineFingerprint.has_value(),
      c.dataSaverMode.has_value(),  c.backdropFormats.has_value(),    c.prefersCurtain.has_value(),
      c.fitScreenAsk.has_value(),   c.audioAsk.has_value(),           c.micAsk.has_value(),
      c.muteAsk.has_value(),        c.deviceKind.has_value(),         c.cameraAsk.has_value(),
      c.features.has_value(),
  };
  for (int slot = capsTailSlotCount - 1; slot >= 0; --slot) {
    if (present[slot]) return slot + 1;
  }
  return 0;
}

void writeOptionalBool(BinaryWriter& w, const std::optional<bool>& value) { w.writeBool(value.value_or(false)); }

}  // namespace

void writePayload(BinaryWriter& w, const msg::UdpPort& m) { w.writeUInt16(m.port); }
WireResult<msg::UdpPort> readPayload(BinaryReader& r, Tag<msg::UdpPort>) {
  TAVREL_WIRE_READ(port, r.readUInt16());
  return msg::UdpPort{port};
}

void writePayload(BinaryWriter& w, const msg::ClientCaps& m) {
  const auto& c = m.caps;
  w.writeString(c.deviceName);
  w.writeInt32Checked(c.nativeWidth);
  w.writeInt32Checked(c.nativeHeight);
  w.writeDouble(c.pointsWidth);
  w.writeDouble(c.pointsHeight);
  w.writeDouble(c.nativeScale);
  const int slots = capsTailSlotsToWrite(c);
  for (int slot = 0; slot < slots; ++slot) {
    switch (static_cast<CapsTail>(slot)) {
      case p2pEndpointIDSlot:
        w.writeString(c.p2pEndpointID.value_or(""));
        break;
      case authSignatureSlot:
        w.writeData(c.authSignature ? ByteView(*c.authSignature) : ByteView());
        break;
      case viewportModeSlot:
        w.writeUInt8(c.viewportMode ? rawValue(*c.viewportMode) : 0);
        break;
      case phoneEphemeralPairSlot: {
        const bool both = c.phoneEphPublic && c.phoneEphSig;
        w.writeData(both ? ByteView(*c.phoneEphPublic) : ByteView());
        w.writeData(both ? ByteView(*c.phoneEphSig) : ByteView());
        break;
      }
      case enrollSecretSlot:
        w.writeString(c.enrollSecret.value_or(""));
        break;
      case machineFingerprintSlot:
        w.writeString(c.machineFingerprint.value_or(""));
        break;
      case dataSaverModeSlot:
        w.writeUInt8(c.dataSaverMode ? rawValue(*c.dataSaverMode) : 0);
        break;
      case backdropFormatsSlot:
        w.writeUInt8(c.backdropFormats ? c.backdropFormats->rawValue : 0);
        break;
      case prefersCurtainSlot:
        writeOptionalBool(w, c.prefersCurtain);
        break;
      case fitScreenAskSlot:
        w.writeUInt32(c.fitScreenAsk ? c.fitScreenAsk->pixelWidth : 0);
        w.writeUInt32(c.fitScreenAsk ? c.fitScreenAsk->pixelHeight : 0);
        break;
      case audioAskSlot:
        writeOptionalBool(w, c.audioAsk);
        break;
      case micAskSlot:
        writeOptionalBool(w, c.micAsk);
        break;
      case muteAskSlot:
        writeOptionalBool(w, c.muteAsk);
        break;
      case deviceKindSlot:
        w.writeUInt8(c.deviceKind ? rawValue(*c.deviceKind) : 0);
        break;
      case cameraAskSlot:
        writeOptionalBool(w, c.cameraAsk);
        break;
      case featuresSlot:
        w.writeUInt64(c.features ? c.features->rawValue : 0);
        break;
      case capsTailSlotCount:
        break;
    }
  }
}

// Each tail slot is read when at least one byte remains; once none does, it and every later
// field are absent. A slot that begins but is cut short fails the message.
WireResult<msg::ClientCaps> readPayload(BinaryReader& r, Tag<msg::ClientCaps>) {
  msg::ClientCaps m;
  auto& c = m.caps;
  TAVREL_WIRE_READ(deviceName, r.readString());
  TAVREL_WIRE_READ(nativeWidth, r.readInt32());
  TAVREL_WIRE_READ(nativeHeight, r.readInt32());
  TAVREL_WIRE_READ(pointsWidth, r.readDouble());
  TAVREL_WIRE_READ(pointsHeight, r.readDouble());
  TAVREL_WIRE_READ(nativeScale, r.readDouble());
  c.deviceName = std::move(deviceName);
  c.nativeWidth = nativeWidth;
  c.nativeHeight = nativeHeight;
  c.pointsWidth = pointsWidth;
  c.pointsHeight = pointsHeight;
  c.nativeScale = nativeScale;

#define TAVREL_CAPS_TAIL_ENDS_HERE() \
  if (r.remainingByteCount() < 1) return m

  TAVREL_CAPS_TAIL_ENDS_HERE();
  TAVREL_WIRE_READ(p2pEndpointID, r.readString());
  c.p2pEndpointID = std::move(p2pEndpointID);

  TAVREL_CAPS_TAIL_ENDS_HERE();
  TAVREL_WIRE_READ(authSignature, r.readData());
  c.authSignature = absentWhenEmpty(std::move(authSignature));

  TAVREL_CAPS_TAIL_ENDS_HERE();
  TAVREL_WIRE_READ(viewportMode, r.readUInt8());
  c.viewportMode = fromRawValue<ViewportMode>(viewportMode);

  TAVREL_CAPS_TAIL_ENDS_HERE();
  TAVREL_WIRE_READ(phoneEphPublic, r.readData());
  TAVREL_WIRE_READ(phoneEphSig, r.readData());
  if (phoneEphPublic.size() == phoneEphPublicBytes) {
    c.phoneEphPublic = std::move(phoneEphPublic);
    c.phoneEphSig = std::move(phoneEphSig);
  }

  TAVREL_CAPS_TAIL_ENDS_HERE();
  TAVREL_WIRE_READ(enrollSecret, r.readString());
  c.enrollSecret = absentWhenEmpty(std::move(enrollSecret));

  TAVREL_CAPS_TAIL_ENDS_HERE();
  TAVREL_WIRE_READ(machineFingerprint, r.readString());
  c.machineFingerprint = absentWhenEmpty(std::move(machineFingerprint));

  TAVREL_CAPS_TAIL_ENDS_HERE();
  TAVREL_WIRE_READ(dataSaverMode, r.readUInt8());
  c.dataSaverMode = fromWire<DataSaverMode>(dataSaverMode);

  TAVREL_CAPS_TAIL_ENDS_HERE();
  TAVREL_WIRE_READ(backdropFormats, r.readUInt8());
  c.backdropFormats = BackdropFormats(backdropFormats);

  TAVREL_CAPS_TAIL_ENDS_HERE();
  TAVREL_WIRE_READ(prefersCurtain, r.readBool());
  c.prefersCurtain = prefersCurtain;

  TAVREL_CAPS_TAIL_ENDS_HERE();
  TAVREL_WIRE_READ(fitWidth, r.readUInt32());
  TAVREL_WIRE_READ(fitHeight, r.readUInt32());
  if (fitWidth >= minFitScreenPixels && fitHeight >= minFitScreenPixels) {
    c.fitScreenAsk = ClientCapabilities::FitScreenAsk{fitWidth, fitHeight};
  }

  TAVREL_CAPS_TAIL_ENDS_HERE();
  TAVREL_WIRE_READ(audioAsk, r.readBool());
  c.audioAsk = audioAsk;

  TAVREL_CAPS_TAIL_ENDS_HERE();
  TAVREL_WIRE_READ(micAsk, r.readBool());
  c.micAsk = micAsk;

  TAVREL_CAPS_TAIL_ENDS_HERE();
  TAVREL_WIRE_READ(muteAsk, r.readBool());
  c.muteAsk = muteAsk;

  TAVREL_CAPS_TAIL_ENDS_HERE();
  TAVREL_WIRE_READ(deviceKind, r.readUInt8());
  c.deviceKind = fromRawValue<ClientDeviceKind>(deviceKind);

  TAVREL_CAPS_TAIL_ENDS_HERE();
  TAVREL_WIRE_READ(cameraAsk, r.readBool());
  c.cameraAsk = cameraAsk;

  TAVREL_CAPS_TAIL_ENDS_HERE();
  TAVREL_WIRE_READ(features, r.readUInt64());
  c.features = ClientFeatures(features);

#undef TAVREL_CAPS_TAIL_ENDS_HERE
  return m;
}

std::size_t payloadSizeHint(const msg::ClientCaps& m) {
  const auto& c = m.caps;
  auto size = [](const auto& optional) { return optional ? optional->size() : 0; };
  // Fixed fields, every tail field and the counts of its texts and data, then their bytes.
  return 4 + 8 + 24 + 4 + 4 + 1 + 8 + 4 + 4 + 1 + 1 + 1 + 8 + 4 + 1 + 1 + 8 + c.deviceName.size() +
         size(c.p2pEndpointID) + size(c.authSignature) + size(c.phoneEphPublic) + size(c.phoneEphSig) +
         size(c.enrollSecret) + size(c.machineFingerprint);
}

void writePayload(BinaryWriter& w, const msg::AuthChallenge& m) { w.writeData(m.nonce); }
WireResult<msg::AuthChallenge> readPayload(BinaryReader& r, Tag<msg::AuthChallenge>) {
  TAVREL_WIRE_READ(nonce, r.readData());
  return msg::AuthChallenge{std::move(nonce)};
}
std::size_t payloadSizeHint(const msg::AuthChallenge& m) { return 4 + m.nonce.size(); }

void writePayload(BinaryWriter& w, const msg::LanHello& m) {
  w.writeString(m.macEndpointID);
  w.writeData(m.nonce);
  w.writeData(m.macSig);
  if (m.machineFingerprint) w.writeString(*m.machineFingerprint);
}
WireResult<msg::LanHello> readPayload(BinaryReader& r, Tag<msg::LanHello>) {
  TAVREL_WIRE_READ(macEndpointID, r.readString());
  TAVREL_WIRE_READ(nonce, r.readData());
  TAVREL_WIRE_READ(macSig, r.readData());
  TAVREL_WIRE_READ(fingerprint, readOptionalTailString(r));
  return msg::LanHello{std::move(macEndpointID), std::move(nonce), std::move(macSig), std::move(fingerprint)};
}
std::size_t payloadSizeHint(const msg::LanHello& m) {
  return 16 + m.macEndpointID.size() + m.nonce.size() + m.macSig.size() + m.machineFingerprint.value_or("").size();
}

void writePayload(BinaryWriter& w, const msg::LanSessionAccept& m) {
  w.writeData(m.macEphPublic);
  w.writeData(m.macSig);
}
WireResult<msg::LanSessionAccept> readPayload(BinaryReader& r, Tag<msg::LanSessionAccept>) {
  TAVREL_WIRE_READ(macEphPublic, r.readData());
  TAVREL_WIRE_READ(macSig, r.readData());
  return msg::LanSessionAccept{std::move(macEphPublic), std::move(macSig)};
}
std::size_t payloadSizeHint(const msg::LanSessionAccept& m) { return 8 + m.macEphPublic.size() + m.macSig.size(); }

void writePayload(BinaryWriter& w, const msg::PairingHello& m) {
  w.writeString(m.phoneEndpointID);
  w.writeData(m.phoneEphPublic);
  w.writeString(m.phoneDisplayName);
  if (m.machineFingerprint) w.writeString(*m.machineFingerprint);
}
WireResult<msg::PairingHello> readPayload(BinaryReader& r, Tag<msg::PairingHello>) {
  TAVREL_WIRE_READ(phoneEndpointID, r.readString());
  TAVREL_WIRE_READ(phoneEphPublic, r.readData());
  TAVREL_WIRE_READ(phoneDisplayName, r.readString());
  TAVREL_WIRE_READ(fingerprint, readOptionalTailString(r));
  return msg::PairingHello{std::move(phoneEndpointID), std::move(phoneEphPublic), std::move(phoneDisplayName),
                           std::move(fingerprint)};
}
std::size_t payloadSizeHint(const msg::PairingHello& m) {
  return 16 + m.phoneEndpointID.size() + m.phoneEphPublic.size() + m.phoneDisplayName.size() +
         m.machineFingerprint.value_or("").size();
}

void writePayload(BinaryWriter& w, const msg::PairingChallenge& m) {
  w.writeString(m.macEndpointID);
  w.writeData(m.nonce);
  w.writeData(m.macEphPublic);
  w.writeData(m.macSig);
}
WireResult<msg::PairingChallenge> readPayload(BinaryReader& r, Tag<msg::PairingChallenge>) {
  TAVREL_WIRE_READ(macEndpointID, r.readString());
  TAVREL_WIRE_READ(nonce, r.readData());
  TAVREL_WIRE_READ(macEphPublic, r.readData());
  TAVREL_WIRE_READ(macSig, r.readData());
  return msg::PairingChallenge{std::move(macEndpointID), std::move(nonce), std::move(macEphPublic),
                               std::move(macSig)};
}
std::size_t payloadSizeHint(const msg::PairingChallenge& m) {
  return 16 + m.macEndpointID.size() + m.nonce.size() + m.macEphPublic.size() + m.macSig.size();
}

void writePayload(BinaryWriter& w, const msg::PairingComplete& m) { w.writeString(m.displayName); }
WireResult<msg::PairingComplete> readPayload(BinaryReader& r, Tag<msg::PairingComplete>) {
  TAVREL_WIRE_READ(displayName, r.readString());
  return msg::PairingComplete{std::move(displayName)};
}
std::size_t payloadSizeHint(const msg::PairingComplete& m) { return 4 + m.displayName.size(); }

void writePayload(BinaryWriter& w, const msg::PairingReject& m) { w.writeString(m.reason); }
WireResult<msg::PairingReject> readPayload(BinaryReader& r, Tag<msg::PairingReject>) {
  TAVREL_WIRE_READ(reason, r.readString());
  return msg::PairingReject{std::move(reason)};
}
std::size_t payloadSizeHint(const msg::PairingReject& m) { return 4 + m.reason.size(); }

void writePayload(BinaryWriter& w, const msg::HostRelayInfo& m) {
  const std::size_t count = std::min(m.urls.size(), maxRelayURLs);
  w.writeUInt8(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) w.writeString(m.urls[i]);
}
WireResult<msg::HostRelayInfo> readPayload(BinaryReader& r, Tag<msg::HostRelayInfo>) {
  TAVREL_WIRE_READ(count, r.readUInt8());
  msg::HostRelayInfo m;
  m.urls.reserve(reservationFor(count, maxRelayURLs, r.remainingByteCount(), 4));
  for (std::size_t i = 0; i < count; ++i) {
    TAVREL_WIRE_READ(url, r.readString());
    m.urls.push_back(std::move(url));
  }
  return m;
}
std::size_t payloadSizeHint(const msg::HostRelayInfo& m) {
  std::size_t size = 1;
  for (std::size_t i = 0; i < std::min(m.urls.size(), maxRelayURLs); ++i) size += 4 + m.urls[i].size();
  return size;
}

void writePayload(BinaryWriter& w, const msg::ClientPushToken& m) {
  w.writeString(m.token);
  w.writeBool(m.isProduction);
}
WireResult<msg::ClientPushToken> readPayload(BinaryReader& r, Tag<msg::ClientPushToken>) {
  TAVREL_WIRE_READ(token, r.readString());
  msg::ClientPushToken m{std::move(token), false};
  if (r.remainingByteCount() >= 1) {
    TAVREL_WIRE_READ(isProduction, r.readBool());
    m.isProduction = isProduction;
  }
  return m;
}
std::size_t payloadSizeHint(const msg::ClientPushToken& m) { return 5 + m.token.size(); }

void writePayload(BinaryWriter& w, const msg::NotificationKey& m) { w.writeData(m.key); }
WireResult<msg::NotificationKey> readPayload(BinaryReader& r, Tag<msg::NotificationKey>) {
  TAVREL_WIRE_READ(key, r.readData());
  return msg::NotificationKey{std::move(key)};
}
std::size_t payloadSizeHint(const msg::NotificationKey& m) { return 4 + m.key.size(); }

void writePayload(BinaryWriter& w, const msg::HostMacKind& m) {
  w.writeUInt8(m.presented ? rawValue(*m.presented) : 0);
  w.writeUInt8(m.override ? rawValue(*m.override) : 0);
}
WireResult<msg::HostMacKind> readPayload(BinaryReader& r, Tag<msg::HostMacKind>) {
  TAVREL_WIRE_READ(presented, r.readUInt8());
  TAVREL_WIRE_READ(override, r.readUInt8());
  return msg::HostMacKind{fromRawValue<HostMacKind>(presented), fromRawValue<HostMacKind>(override)};
}

void writePayload(BinaryWriter& w, const msg::SetHostIdentity& m) {
  w.writeString(m.name);
  w.writeUInt8(m.kind.wireByte());
}
WireResult<msg::SetHostIdentity> readPayload(BinaryReader& r, Tag<msg::SetHostIdentity>) {
  TAVREL_WIRE_READ(name, r.readString());
  TAVREL_WIRE_READ(kind, r.readUInt8());
  return msg::SetHostIdentity{std::move(name), HostMacKindWrite::fromWire(kind)};
}
std::size_t payloadSizeHint(const msg::SetHostIdentity& m) { return 5 + m.name.size(); }

void writePayload(BinaryWriter& w, const msg::HostFeatures& m) { w.writeUInt64(m.features.rawValue); }
WireResult<msg::HostFeatures> readPayload(BinaryReader& r, Tag<msg::HostFeatures>) {
  TAVREL_WIRE_READ(raw, r.readUInt64());
  return msg::HostFeatures{HostFeatures(raw)};
}

void writePayload(BinaryWriter& w, const msg::SessionTrust& m) { w.writeBool(m.newlyPaired); }
WireResult<msg::SessionTrust> readPayload(BinaryReader& r, Tag<msg::SessionTrust>) {
  TAVREL_WIRE_READ(newlyPaired, r.readBool());
  return msg::SessionTrust{newlyPaired};
}

}  // namespace tavrel::codec_detail
