#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrel {

// The closed table of one-byte message codes, with the side that sends each. A code is fixed by
// this table, never by the position of a case in `TavrelMessage`; both ends use the same table
// and nothing is negotiated.
#define TAVREL_MESSAGE_TYPES(X)                 \
  X(videoFrame, 0x01, host)               \
  X(ping, 0x05, either)                   \
  X(pong, 0x06, either)                   \
  X(udpPort, 0x07, client)                \
  X(requestKeyframe, 0x08, client)        \
  X(clientCaps, 0x10, client)             \
  X(displayInfo, 0x11, host)              \
  X(viewportUpdate, 0x12, client)         \
  X(pointerEvent, 0x13, client)           \
  X(pasteText, 0x14, client)              \
  X(stopStream, 0x15, either)             \
  X(streamGeometry, 0x16, host)           \
  X(textInputFocus, 0x17, host)           \
  X(keyEvent, 0x18, client)               \
  X(viewportState, 0x19, client)          \
  X(scrollEvent, 0x1A, client)            \
  X(requestBackdrop, 0x1B, client)        \
  X(backdropStill, 0x1C, host)            \
  X(backdropApplied, 0x1D, client)        \
  X(viewerState, 0x1E, client)            \
  X(authChallenge, 0x1F, neither)         \
  X(displayList, 0x20, host)              \
  X(selectDisplay, 0x21, client)          \
  X(viewportMode, 0x22, client)           \
  X(hidKeyEvent, 0x23, client)            \
  X(pointerRelative, 0x24, client)        \
  X(clipboardText, 0x25, either)          \
  X(setCurtain, 0x26, client)             \
  X(curtainState, 0x27, host)             \
  X(lanHello, 0x28, host)                 \
  X(lanSessionAccept, 0x2A, host)         \
  X(lanSessionAck, 0x2B, client)          \
  X(pairingHello, 0x2D, client)           \
  X(pairingChallenge, 0x2E, host)         \
  X(pairingConfirm, 0x2F, client)         \
  X(pairingComplete, 0x30, host)          \
  X(pairingReject, 0x31, host)            \
  X(receiverReport, 0x32, client)         \
  X(setDataSaver, 0x33, client)           \
  X(backdropUnchanged, 0x34, host)        \
  X(gestureEvent, 0x35, client)           \
  X(mediaKeyEvent, 0x36, client)          \
  X(fileOffer, 0x37, either)              \
  X(fileChunk, 0x38, either)              \
  X(fileEnd, 0x39, either)                \
  X(fileStatus, 0x3A, either)             \
  X(linkProbe, 0x3B, host)                \
  X(setLinkProbe, 0x3C, client)           \
  X(requestSelectedFiles, 0x3D, client)   \
  X(fitScreenRequest, 0x3E, client)       \
  X(fitScreenState, 0x3F, host)           \
  X(setAudio, 0x40, client)               \
  X(audioFormat, 0x41, host)              \
  X(audioBundle, 0x42, host)              \
  X(audioState, 0x43, host)               \
  X(setMic, 0x44, client)                 \
  X(micFormat, 0x45, client)              \
  X(micBundle, 0x46, client)              \
  X(micState, 0x47, host)                 \
  X(setHostMute, 0x48, client)            \
  X(hostMuteState, 0x49, host)            \
  X(hostDisplayState, 0x4A, host)         \
  X(requestDisplayWake, 0x4B, client)     \
  X(typeText, 0x4C, client)               \
  X(hostLockState, 0x4D, host)            \
  X(setCamera, 0x4E, client)              \
  X(cameraState, 0x4F, host)              \
  X(cameraFrame, 0x50, client)            \
  X(cameraDemand, 0x51, host)             \
  X(cameraKeyframeRequest, 0x52, host)    \
  X(hostRelayInfo, 0x53, host)            \
  X(requestDiagnosticsLog, 0x54, client)  \
  X(hostAppList, 0x55, host)              \
  X(requestAppIcon, 0x56, client)         \
  X(hostAppIcon, 0x57, host)              \
  X(activateApp, 0x58, client)            \
  X(hostDockApps, 0x59, host)             \
  X(clientPushToken, 0x5A, client)        \
  X(notificationKey, 0x5B, host)          \
  X(pasteImage, 0x5C, client)             \
  X(hostMacKind, 0x5D, host)              \
  X(setHostIdentity, 0x5E, client)        \
  X(requestMenuBar, 0x5F, client)         \
  X(hostMenuBar, 0x60, host)              \
  X(pressMenuItem, 0x61, client)          \
  X(menuItemState, 0x62, host)            \
  X(setContextMenus, 0x63, client)        \
  X(hostContextMenu, 0x64, host)          \
  X(pressContextMenuItem, 0x65, client)   \
  X(dismissContextMenu, 0x66, client)     \
  X(contextMenuClosed, 0x67, host)        \
  X(requestSessionLogs, 0x68, neither)    \
  X(setLocalCursor, 0x69, client)         \
  X(localCursorState, 0x6A, host)         \
  X(cursorShape, 0x6B, host)              \
  X(requestCursorShape, 0x6C, client)     \
  X(cursorPosition, 0x6D, host)           \
  X(hostRunningApps, 0x6E, host)          \
  X(windowAction, 0x6F, client)           \
  X(hostFeatures, 0x70, host)             \
  X(sessionTrust, 0x71, host)             \
  X(fileLaneRequest, 0x72, client)        \
  X(fileLaneGrant, 0x73, host)            \
  X(appAction, 0x74, client)              \
  X(requestInstalledApps, 0x75, client)   \
  X(hostInstalledApps, 0x76, host)        \
  X(deskScoped, 0x77, either)             \
  X(addDisplay, 0x78, client)             \
  X(removeDisplay, 0x79, client)          \
  X(reshapeDisplay, 0x7A, client)         \
  X(arrangeDisplays, 0x7B, client)        \
  X(macDisplays, 0x7C, host)              \
  X(displayAnswer, 0x7D, host)            \
  X(openDesk, 0x7E, client)               \
  X(closeDesk, 0x7F, client)              \
  X(deskState, 0x80, host)                \
  X(frontWindowDisplay, 0x81, host)

enum class TavrelMessageType : std::uint8_t {
#define TAVREL_MESSAGE_TYPE_CASE(name, code, sender) name = code,
  TAVREL_MESSAGE_TYPES(TAVREL_MESSAGE_TYPE_CASE)
#undef TAVREL_MESSAGE_TYPE_CASE
};

inline constexpr std::size_t tavrelMessageTypeCount = 117;

constexpr std::uint8_t rawValue(TavrelMessageType type) { return static_cast<std::uint8_t>(type); }

// The case of a code; no value for every byte the table does not list.
std::optional<TavrelMessageType> tavrelMessageType(std::uint8_t raw);

// The case name ("pointerEvent"), as log lines and `outOfRangeNumberKind` name a message.
std::string_view messageTypeName(TavrelMessageType type);

// The side that produces a message: the host handles every kind a client sends (and either
// side sends) and none of those only it sends; `neither` marks the two kinds with a layout that
// no side produces or acts on.
enum class TavrelMessageSender : std::uint8_t { host, client, either, neither };

TavrelMessageSender messageSender(TavrelMessageType type);

// Every kind, in the order of the code table.
const std::array<TavrelMessageType, 117>& allMessageTypes();

}  // namespace tavrel
