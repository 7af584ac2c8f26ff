// Message kinds whose payload codec is not written yet. Until it is, receiving one is
// treated like an unknown code (`unsupportedMessageType`, which the transports skip rather
// than dropping the client), and encoding one is a caller bug that stops the process with a
// log line naming the kind. Each kind leaves this list once its family's codec file defines
// its writePayload and readPayload.

#include <string>

#include "core/protocol/tavrel_binary_codec_payloads.h"

namespace tavrel::codec_detail {
namespace {

[[noreturn]] void payloadNotBuilt(TavrelMessageType type) {
  wirePreconditionFailure("payload of " + std::string(messageTypeName(type)) + " is not built");
}

}  // namespace

#define TAVREL_PENDING_PAYLOAD_CODEC(M)                                                     \
  void writePayload(BinaryWriter&, const msg::M&) { payloadNotBuilt(msg::M::kType); }     \
  WireResult<msg::M> readPayload(BinaryReader&, Tag<msg::M>) {                            \
    return std::unexpected(TavrelProtocolError::unsupportedMessageType(rawValue(msg::M::kType))); \
  }

// Session, handshake, pairing and trust.
TAVREL_PENDING_PAYLOAD_CODEC(UdpPort)
TAVREL_PENDING_PAYLOAD_CODEC(ClientCaps)
TAVREL_PENDING_PAYLOAD_CODEC(AuthChallenge)
TAVREL_PENDING_PAYLOAD_CODEC(LanHello)
TAVREL_PENDING_PAYLOAD_CODEC(LanSessionAccept)
TAVREL_PENDING_PAYLOAD_CODEC(PairingHello)
TAVREL_PENDING_PAYLOAD_CODEC(PairingChallenge)
TAVREL_PENDING_PAYLOAD_CODEC(PairingComplete)
TAVREL_PENDING_PAYLOAD_CODEC(PairingReject)
TAVREL_PENDING_PAYLOAD_CODEC(HostRelayInfo)
TAVREL_PENDING_PAYLOAD_CODEC(ClientPushToken)
TAVREL_PENDING_PAYLOAD_CODEC(NotificationKey)
TAVREL_PENDING_PAYLOAD_CODEC(HostMacKind)
TAVREL_PENDING_PAYLOAD_CODEC(SetHostIdentity)
TAVREL_PENDING_PAYLOAD_CODEC(HostFeatures)
TAVREL_PENDING_PAYLOAD_CODEC(SessionTrust)

// Audio, microphone and camera.
TAVREL_PENDING_PAYLOAD_CODEC(SetAudio)
TAVREL_PENDING_PAYLOAD_CODEC(AudioFormat)
TAVREL_PENDING_PAYLOAD_CODEC(AudioBundle)
TAVREL_PENDING_PAYLOAD_CODEC(AudioState)
TAVREL_PENDING_PAYLOAD_CODEC(SetMic)
TAVREL_PENDING_PAYLOAD_CODEC(MicFormat)
TAVREL_PENDING_PAYLOAD_CODEC(MicBundle)
TAVREL_PENDING_PAYLOAD_CODEC(MicState)
TAVREL_PENDING_PAYLOAD_CODEC(SetHostMute)
TAVREL_PENDING_PAYLOAD_CODEC(HostMuteState)
TAVREL_PENDING_PAYLOAD_CODEC(SetCamera)
TAVREL_PENDING_PAYLOAD_CODEC(CameraState)
TAVREL_PENDING_PAYLOAD_CODEC(CameraDemand)

// File, clipboard, log, link-probe and diagnostics.
TAVREL_PENDING_PAYLOAD_CODEC(ClipboardText)
TAVREL_PENDING_PAYLOAD_CODEC(FileOffer)
TAVREL_PENDING_PAYLOAD_CODEC(FileChunk)
TAVREL_PENDING_PAYLOAD_CODEC(FileEnd)
TAVREL_PENDING_PAYLOAD_CODEC(FileStatus)
TAVREL_PENDING_PAYLOAD_CODEC(LinkProbe)
TAVREL_PENDING_PAYLOAD_CODEC(SetLinkProbe)
TAVREL_PENDING_PAYLOAD_CODEC(RequestSessionLogs)
TAVREL_PENDING_PAYLOAD_CODEC(FileLaneGrant)

// App, menu, window and cursor.
TAVREL_PENDING_PAYLOAD_CODEC(HostAppList)
TAVREL_PENDING_PAYLOAD_CODEC(RequestAppIcon)
TAVREL_PENDING_PAYLOAD_CODEC(HostAppIcon)
TAVREL_PENDING_PAYLOAD_CODEC(ActivateApp)
TAVREL_PENDING_PAYLOAD_CODEC(HostDockApps)
TAVREL_PENDING_PAYLOAD_CODEC(HostRunningApps)
TAVREL_PENDING_PAYLOAD_CODEC(HostInstalledApps)
TAVREL_PENDING_PAYLOAD_CODEC(WindowAction)
TAVREL_PENDING_PAYLOAD_CODEC(AppAction)
TAVREL_PENDING_PAYLOAD_CODEC(FrontWindowDisplay)
TAVREL_PENDING_PAYLOAD_CODEC(RequestMenuBar)
TAVREL_PENDING_PAYLOAD_CODEC(HostMenuBar)
TAVREL_PENDING_PAYLOAD_CODEC(PressMenuItem)
TAVREL_PENDING_PAYLOAD_CODEC(MenuItemState)
TAVREL_PENDING_PAYLOAD_CODEC(SetContextMenus)
TAVREL_PENDING_PAYLOAD_CODEC(HostContextMenu)
TAVREL_PENDING_PAYLOAD_CODEC(PressContextMenuItem)
TAVREL_PENDING_PAYLOAD_CODEC(DismissContextMenu)
TAVREL_PENDING_PAYLOAD_CODEC(ContextMenuClosed)
TAVREL_PENDING_PAYLOAD_CODEC(CursorShape)
TAVREL_PENDING_PAYLOAD_CODEC(RequestCursorShape)

#undef TAVREL_PENDING_PAYLOAD_CODEC

}  // namespace tavrel::codec_detail
