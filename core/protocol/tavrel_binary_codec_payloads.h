#pragma once

// Internal to the codec: the payload writer and reader of every message kind, grouped by
// family. Each family's payloads are defined in its own tavrel_binary_codec_<family>.cpp;
// the dispatch over message kinds lives in tavrel_binary_codec.cpp and finds them here by
// overload. Messages without a payload need nothing: the templates below serve them. A new
// kind declares its two functions below (and, for a variable-size payload, a payloadSizeHint)
// and defines them in its family's file.

#include <algorithm>
#include <cstddef>
#include <expected>
#include <type_traits>

#include "core/protocol/binary_reader.h"
#include "core/protocol/binary_writer.h"
#include "core/protocol/tavrel_message.h"

// Declares `auto name = <value of expr>` or returns its error from the enclosing function.
#define TAVREL_WIRE_READ(name, expr)                                     \
  auto name##WireResult_ = (expr);                                       \
  if (!name##WireResult_) return std::unexpected(name##WireResult_.error()); \
  auto name = std::move(*name##WireResult_)

namespace tavrel::codec_detail {

template <class M>
using Tag = std::type_identity<M>;

template <class M>
concept PayloadFree = std::is_empty_v<M>;

template <PayloadFree M>
void writePayload(BinaryWriter&, const M&) {}

template <PayloadFree M>
WireResult<M> readPayload(BinaryReader&, Tag<M>) {
  return M{};
}

// Room a writer reserves for a payload. Kinds with texts, data or lists give their own
// estimate below; the fixed-size ones fit in this.
template <class M>
std::size_t payloadSizeHint(const M&) {
  return 64;
}

// Type byte and payload of any message (the deskScoped payload writes its inner message so).
void writeMessage(BinaryWriter& writer, const TavrelMessage& message);
std::size_t messageSizeHint(const TavrelMessage& message);
WireResult<TavrelMessage> decodeMessage(const ByteBuffer& bytes);

// The video frame body shared by `videoFrame`, `cameraFrame` and the fast paths.
void writeVideoFrameBody(BinaryWriter& writer, const VideoFrameData& frame);
// The same body up to the picture bytes, its length included.
void writeVideoFrameHead(BinaryWriter& writer, const VideoFrameData& frame);
WireResult<VideoFrameData> readVideoFrameBody(BinaryReader& reader);
// Room for a whole encoded frame: type byte, body, and the optional prefix and desk bytes.
std::size_t videoFrameCapacity(const VideoFrameData& frame, bool hasPrefix, bool hasDesk);

// Room reserved for a list whose count arrived on the wire: never more than `cap`, and never
// more elements than the remaining bytes could hold, so a hostile count costs nothing before
// the reads run out.
inline std::size_t reservationFor(std::size_t announced, std::size_t cap, std::size_t remainingBytes,
                                  std::size_t minElementBytes) {
  return std::min({announced, cap, remainingBytes / minElementBytes});
}

#define TAVREL_PAYLOAD_CODEC(M)                        \
  void writePayload(BinaryWriter&, const msg::M&);     \
  WireResult<msg::M> readPayload(BinaryReader&, Tag<msg::M>);

// Video, backdrop, viewport and display messages, and the camera frame
// (tavrel_binary_codec_video.cpp).
TAVREL_PAYLOAD_CODEC(VideoFrame)
TAVREL_PAYLOAD_CODEC(CameraFrame)
TAVREL_PAYLOAD_CODEC(RequestKeyframe)
TAVREL_PAYLOAD_CODEC(DisplayInfo)
TAVREL_PAYLOAD_CODEC(ViewportUpdate)
TAVREL_PAYLOAD_CODEC(StopStream)
TAVREL_PAYLOAD_CODEC(StreamGeometry)
TAVREL_PAYLOAD_CODEC(ViewportState)
TAVREL_PAYLOAD_CODEC(BackdropStill)
TAVREL_PAYLOAD_CODEC(BackdropApplied)
TAVREL_PAYLOAD_CODEC(BackdropUnchanged)
TAVREL_PAYLOAD_CODEC(ViewerState)
TAVREL_PAYLOAD_CODEC(DisplayList)
TAVREL_PAYLOAD_CODEC(SelectDisplay)
TAVREL_PAYLOAD_CODEC(ViewportMode)
TAVREL_PAYLOAD_CODEC(ReceiverReport)
TAVREL_PAYLOAD_CODEC(SetDataSaver)
TAVREL_PAYLOAD_CODEC(SetCurtain)
TAVREL_PAYLOAD_CODEC(CurtainState)
TAVREL_PAYLOAD_CODEC(FitScreenRequest)
TAVREL_PAYLOAD_CODEC(FitScreenState)
TAVREL_PAYLOAD_CODEC(HostDisplayState)
TAVREL_PAYLOAD_CODEC(HostLockState)
std::size_t payloadSizeHint(const msg::VideoFrame&);
std::size_t payloadSizeHint(const msg::CameraFrame&);
std::size_t payloadSizeHint(const msg::DisplayInfo&);
std::size_t payloadSizeHint(const msg::StopStream&);
std::size_t payloadSizeHint(const msg::BackdropStill&);
std::size_t payloadSizeHint(const msg::DisplayList&);
std::size_t payloadSizeHint(const msg::FitScreenState&);

// Input messages (tavrel_binary_codec_input.cpp).
TAVREL_PAYLOAD_CODEC(PointerEvent)
TAVREL_PAYLOAD_CODEC(PasteText)
TAVREL_PAYLOAD_CODEC(TypeText)
TAVREL_PAYLOAD_CODEC(PasteImage)
TAVREL_PAYLOAD_CODEC(KeyEvent)
TAVREL_PAYLOAD_CODEC(ScrollEvent)
TAVREL_PAYLOAD_CODEC(HidKeyEvent)
TAVREL_PAYLOAD_CODEC(PointerRelative)
TAVREL_PAYLOAD_CODEC(GestureEvent)
TAVREL_PAYLOAD_CODEC(MediaKeyEvent)
TAVREL_PAYLOAD_CODEC(TextInputFocus)
TAVREL_PAYLOAD_CODEC(SetLocalCursor)
TAVREL_PAYLOAD_CODEC(LocalCursorState)
TAVREL_PAYLOAD_CODEC(CursorPosition)
std::size_t payloadSizeHint(const msg::PasteText&);
std::size_t payloadSizeHint(const msg::TypeText&);
std::size_t payloadSizeHint(const msg::PasteImage&);

// Desk and added-display messages (tavrel_binary_codec_desk.cpp).
TAVREL_PAYLOAD_CODEC(DeskScoped)
TAVREL_PAYLOAD_CODEC(AddDisplay)
TAVREL_PAYLOAD_CODEC(RemoveDisplay)
TAVREL_PAYLOAD_CODEC(ReshapeDisplay)
TAVREL_PAYLOAD_CODEC(ArrangeDisplays)
TAVREL_PAYLOAD_CODEC(MacDisplays)
TAVREL_PAYLOAD_CODEC(DisplayAnswer)
TAVREL_PAYLOAD_CODEC(OpenDesk)
TAVREL_PAYLOAD_CODEC(CloseDesk)
TAVREL_PAYLOAD_CODEC(DeskState)
std::size_t payloadSizeHint(const msg::DeskScoped&);
std::size_t payloadSizeHint(const msg::ArrangeDisplays&);
std::size_t payloadSizeHint(const msg::MacDisplays&);
std::size_t payloadSizeHint(const msg::DisplayAnswer&);
std::size_t payloadSizeHint(const msg::DeskState&);

// Session, handshake, pairing and trust messages (tavrel_binary_codec_session.cpp).
TAVREL_PAYLOAD_CODEC(UdpPort)
TAVREL_PAYLOAD_CODEC(ClientCaps)
TAVREL_PAYLOAD_CODEC(AuthChallenge)
TAVREL_PAYLOAD_CODEC(LanHello)
TAVREL_PAYLOAD_CODEC(LanSessionAccept)
TAVREL_PAYLOAD_CODEC(PairingHello)
TAVREL_PAYLOAD_CODEC(PairingChallenge)
TAVREL_PAYLOAD_CODEC(PairingComplete)
TAVREL_PAYLOAD_CODEC(PairingReject)
TAVREL_PAYLOAD_CODEC(HostRelayInfo)
TAVREL_PAYLOAD_CODEC(ClientPushToken)
TAVREL_PAYLOAD_CODEC(NotificationKey)
TAVREL_PAYLOAD_CODEC(HostMacKind)
TAVREL_PAYLOAD_CODEC(SetHostIdentity)
TAVREL_PAYLOAD_CODEC(HostFeatures)
TAVREL_PAYLOAD_CODEC(SessionTrust)
std::size_t payloadSizeHint(const msg::ClientCaps&);
std::size_t payloadSizeHint(const msg::AuthChallenge&);
std::size_t payloadSizeHint(const msg::LanHello&);
std::size_t payloadSizeHint(const msg::LanSessionAccept&);
std::size_t payloadSizeHint(const msg::PairingHello&);
std::size_t payloadSizeHint(const msg::PairingChallenge&);
std::size_t payloadSizeHint(const msg::PairingComplete&);
std::size_t payloadSizeHint(const msg::PairingReject&);
std::size_t payloadSizeHint(const msg::HostRelayInfo&);
std::size_t payloadSizeHint(const msg::ClientPushToken&);
std::size_t payloadSizeHint(const msg::NotificationKey&);
std::size_t payloadSizeHint(const msg::SetHostIdentity&);

// Audio, microphone and camera messages (tavrel_binary_codec_media.cpp; the camera frame is
// with the video family).
TAVREL_PAYLOAD_CODEC(SetAudio)
TAVREL_PAYLOAD_CODEC(AudioFormat)
TAVREL_PAYLOAD_CODEC(AudioBundle)
TAVREL_PAYLOAD_CODEC(AudioState)
TAVREL_PAYLOAD_CODEC(SetMic)
TAVREL_PAYLOAD_CODEC(MicFormat)
TAVREL_PAYLOAD_CODEC(MicBundle)
TAVREL_PAYLOAD_CODEC(MicState)
TAVREL_PAYLOAD_CODEC(SetHostMute)
TAVREL_PAYLOAD_CODEC(HostMuteState)
TAVREL_PAYLOAD_CODEC(SetCamera)
TAVREL_PAYLOAD_CODEC(CameraState)
TAVREL_PAYLOAD_CODEC(CameraDemand)
std::size_t payloadSizeHint(const msg::AudioFormat&);
std::size_t payloadSizeHint(const msg::AudioBundle&);
std::size_t payloadSizeHint(const msg::AudioState&);
std::size_t payloadSizeHint(const msg::MicFormat&);
std::size_t payloadSizeHint(const msg::MicBundle&);
std::size_t payloadSizeHint(const msg::MicState&);
std::size_t payloadSizeHint(const msg::HostMuteState&);
std::size_t payloadSizeHint(const msg::CameraState&);

// File, clipboard, log, link-probe and diagnostics messages (tavrel_binary_codec_file.cpp).
TAVREL_PAYLOAD_CODEC(ClipboardText)
TAVREL_PAYLOAD_CODEC(FileOffer)
TAVREL_PAYLOAD_CODEC(FileChunk)
TAVREL_PAYLOAD_CODEC(FileEnd)
TAVREL_PAYLOAD_CODEC(FileStatus)
TAVREL_PAYLOAD_CODEC(LinkProbe)
TAVREL_PAYLOAD_CODEC(SetLinkProbe)
TAVREL_PAYLOAD_CODEC(RequestSessionLogs)
TAVREL_PAYLOAD_CODEC(FileLaneGrant)
std::size_t payloadSizeHint(const msg::ClipboardText&);
std::size_t payloadSizeHint(const msg::FileOffer&);
std::size_t payloadSizeHint(const msg::FileChunk&);
std::size_t payloadSizeHint(const msg::FileEnd&);
std::size_t payloadSizeHint(const msg::FileStatus&);
std::size_t payloadSizeHint(const msg::RequestSessionLogs&);
std::size_t payloadSizeHint(const msg::FileLaneGrant&);

// App, menu, window and cursor messages (tavrel_binary_codec_app.cpp).
TAVREL_PAYLOAD_CODEC(HostAppList)
TAVREL_PAYLOAD_CODEC(RequestAppIcon)
TAVREL_PAYLOAD_CODEC(HostAppIcon)
TAVREL_PAYLOAD_CODEC(ActivateApp)
TAVREL_PAYLOAD_CODEC(HostDockApps)
TAVREL_PAYLOAD_CODEC(HostRunningApps)
TAVREL_PAYLOAD_CODEC(HostInstalledApps)
TAVREL_PAYLOAD_CODEC(WindowAction)
TAVREL_PAYLOAD_CODEC(AppAction)
TAVREL_PAYLOAD_CODEC(FrontWindowDisplay)
TAVREL_PAYLOAD_CODEC(RequestMenuBar)
TAVREL_PAYLOAD_CODEC(HostMenuBar)
TAVREL_PAYLOAD_CODEC(PressMenuItem)
TAVREL_PAYLOAD_CODEC(MenuItemState)
TAVREL_PAYLOAD_CODEC(SetContextMenus)
TAVREL_PAYLOAD_CODEC(HostContextMenu)
TAVREL_PAYLOAD_CODEC(PressContextMenuItem)
TAVREL_PAYLOAD_CODEC(DismissContextMenu)
TAVREL_PAYLOAD_CODEC(ContextMenuClosed)
TAVREL_PAYLOAD_CODEC(CursorShape)
TAVREL_PAYLOAD_CODEC(RequestCursorShape)
std::size_t payloadSizeHint(const msg::HostAppList&);
std::size_t payloadSizeHint(const msg::RequestAppIcon&);
std::size_t payloadSizeHint(const msg::HostAppIcon&);
std::size_t payloadSizeHint(const msg::ActivateApp&);
std::size_t payloadSizeHint(const msg::HostDockApps&);
std::size_t payloadSizeHint(const msg::HostRunningApps&);
std::size_t payloadSizeHint(const msg::HostInstalledApps&);
std::size_t payloadSizeHint(const msg::WindowAction&);
std::size_t payloadSizeHint(const msg::AppAction&);
std::size_t payloadSizeHint(const msg::FrontWindowDisplay&);
std::size_t payloadSizeHint(const msg::RequestMenuBar&);
std::size_t payloadSizeHint(const msg::HostMenuBar&);
std::size_t payloadSizeHint(const msg::PressMenuItem&);
std::size_t payloadSizeHint(const msg::MenuItemState&);
std::size_t payloadSizeHint(const msg::HostContextMenu&);
std::size_t payloadSizeHint(const msg::PressContextMenuItem&);
std::size_t payloadSizeHint(const msg::ContextMenuClosed&);
std::size_t payloadSizeHint(const msg::CursorShape&);

#undef TAVREL_PAYLOAD_CODEC

}  // namespace tavrel::codec_detail
