#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrel {

// The closed table of one-byte message codes. A code is fixed by this table, never by the
// position of a case in `TavrelMessage`; both ends use the same table and nothing is
// negotiated.
#define TAVREL_MESSAGE_TYPES(X)    \
  X(videoFrame, 0x01)              \
  X(ping, 0x05)                    \
  X(pong, 0x06)                    \
  X(udpPort, 0x07)                 \
  X(requestKeyframe, 0x08)         \
  X(clientCaps, 0x10)              \
  X(displayInfo, 0x11)             \
  X(viewportUpdate, 0x12)          \
  X(pointerEvent, 0x13)            \
  X(pasteText, 0x14)               \
  X(stopStream, 0x15)              \
  X(streamGeometry, 0x16)          \
  X(textInputFocus, 0x17)          \
  X(keyEvent, 0x18)                \
  X(viewportState, 0x19)           \
  X(scrollEvent, 0x1A)             \
  X(requestBackdrop, 0x1B)         \
  X(backdropStill, 0x1C)           \
  X(backdropApplied, 0x1D)         \
  X(viewerState, 0x1E)             \
  X(authChallenge, 0x1F)           \
  X(displayList, 0x20)             \
  X(selectDisplay, 0x21)           \
  X(viewportMode, 0x22)            \
  X(hidKeyEvent, 0x23)             \
  X(pointerRelative, 0x24)         \
  X(clipboardText, 0x25)           \
  X(setCurtain, 0x26)              \
  X(curtainState, 0x27)            \
  X(lanHello, 0x28)                \
  X(lanSessionAccept, 0x2A)        \
  X(lanSessionAck, 0x2B)           \
  X(pairingHello, 0x2D)            \
  X(pairingChallenge, 0x2E)        \
  X(pairingConfirm, 0x2F)          \
  X(pairingComplete, 0x30)         \
  X(pairingReject, 0x31)           \
  X(receiverReport, 0x32)          \
  X(setDataSaver, 0x33)            \
  X(backdropUnchanged, 0x34)       \
  X(gestureEvent, 0x35)            \
  X(mediaKeyEvent, 0x36)           \
  X(fileOffer, 0x37)               \
  X(fileChunk, 0x38)               \
  X(fileEnd, 0x39)                 \
  X(fileStatus, 0x3A)              \
  X(linkProbe, 0x3B)               \
  X(setLinkProbe, 0x3C)            \
  X(requestSelectedFiles, 0x3D)    \
  X(fitScreenRequest, 0x3E)        \
  X(fitScreenState, 0x3F)          \
  X(setAudio, 0x40)                \
  X(audioFormat, 0x41)             \
  X(audioBundle, 0x42)             \
  X(audioState, 0x43)              \
  X(setMic, 0x44)                  \
  X(micFormat, 0x45)               \
  X(micBundle, 0x46)               \
  X(micState, 0x47)                \
  X(setHostMute, 0x48)             \
  X(hostMuteState, 0x49)           \
  X(hostDisplayState, 0x4A)        \
  X(requestDisplayWake, 0x4B)      \
  X(typeText, 0x4C)                \
  X(hostLockState, 0x4D)           \
  X(setCamera, 0x4E)               \
  X(cameraState, 0x4F)             \
  X(cameraFrame, 0x50)             \
  X(cameraDemand, 0x51)            \
  X(cameraKeyframeRequest, 0x52)   \
  X(hostRelayInfo, 0x53)           \
  X(requestDiagnosticsLog, 0x54)   \
  X(hostAppList, 0x55)             \
  X(requestAppIcon, 0x56)          \
  X(hostAppIcon, 0x57)             \
  X(activateApp, 0x58)             \
  X(hostDockApps, 0x59)            \
  X(clientPushToken, 0x5A)         \
  X(notificationKey, 0x5B)         \
  X(pasteImage, 0x5C)              \
  X(hostMacKind, 0x5D)             \
  X(setHostIdentity, 0x5E)         \
  X(requestMenuBar, 0x5F)          \
  X(hostMenuBar, 0x60)             \
  X(pressMenuItem, 0x61)           \
  X(menuItemState, 0x62)           \
  X(setContextMenus, 0x63)         \
  X(hostContextMenu, 0x64)         \
  X(pressContextMenuItem, 0x65)    \
  X(dismissContextMenu, 0x66)      \
  X(contextMenuClosed, 0x67)       \
  X(requestSessionLogs, 0x68)      \
  X(setLocalCursor, 0x69)          \
  X(localCursorState, 0x6A)        \
  X(cursorShape, 0x6B)             \
  X(requestCursorShape, 0x6C)      \
  X(cursorPosition, 0x6D)          \
  X(hostRunningApps, 0x6E)         \
  X(windowAction, 0x6F)            \
  X(hostFeatures, 0x70)            \
  X(sessionTrust, 0x71)            \
  X(fileLaneRequest, 0x72)         \
  X(fileLaneGrant, 0x73)           \
  X(appAction, 0x74)               \
  X(requestInstalledApps, 0x75)    \
  X(hostInstalledApps, 0x76)       \
  X(deskScoped, 0x77)              \
  X(addDisplay, 0x78)              \
  X(removeDisplay, 0x79)           \
  X(reshapeDisplay, 0x7A)          \
  X(arrangeDisplays, 0x7B)         \
  X(macDisplays, 0x7C)             \
  X(displayAnswer, 0x7D)           \
  X(openDesk, 0x7E)                \
  X(closeDesk, 0x7F)               \
  X(deskState, 0x80)               \
  X(frontWindowDisplay, 0x81)

enum class TavrelMessageType : std::uint8_t {
#define TAVREL_MESSAGE_TYPE_CASE(name, code) name = code,
  TAVREL_MESSAGE_TYPES(TAVREL_MESSAGE_TYPE_CASE)
#undef TAVREL_MESSAGE_TYPE_CASE
};

inline constexpr std::size_t tavrelMessageTypeCount = 117;

constexpr std::uint8_t rawValue(TavrelMessageType type) { return static_cast<std::uint8_t>(type); }

// The case of a code; no value for every byte the table does not list.
std::optional<TavrelMessageType> tavrelMessageType(std::uint8_t raw);

// The case name ("pointerEvent"), as log lines and `outOfRangeNumberKind` name a message.
std::string_view messageTypeName(TavrelMessageType type);

}  // namespace tavrel
