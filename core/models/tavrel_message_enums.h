#pragma once

#include <cstdint>
#include <optional>

#include "core/models/wire_enum.h"

namespace tavrel {

// The small enumerations whose bytes appear inside message payloads (see wire_enum.h for
// `rawValue`, `fromRawValue<E>` and `fromWire<E>`).

enum class PointerPhase : std::uint8_t { down = 1, up = 2, click = 3, drag = 4, rightClick = 5, move = 6 };

// `deleteKey` is the delete key (the bare word is reserved in C++).
enum class TavrelKey : std::uint8_t {
  space = 1,
  returnKey = 2,
  deleteKey = 3,
  missionSpaceLeft = 4,
  missionSpaceRight = 5,
};

enum class ScrollGesturePhase : std::uint8_t { began = 1, changed = 2, ended = 3, cancelled = 4 };

enum class ScrollMomentumPhase : std::uint8_t { none = 0, began = 1, changed = 2, ended = 3 };

enum class GestureKind : std::uint8_t { magnify = 1, unknown = 255 };

enum class ViewportPanPhase : std::uint8_t { moved = 0, ended = 1, coasting = 2 };

enum class ViewportNavigationMode : std::uint8_t { settled = 0, navigating = 1 };

enum class ViewportMode : std::uint8_t { peep = 0, workstation = 1 };

enum class FileOfferPurpose : std::uint8_t {
  userFile = 0,
  diagnosticsLog = 1,
  sessionLog = 2,
  clipboardImage = 3,
  clipboardText = 4,
  clipboardMirror = 5,
};

enum class FileTransferState : std::uint8_t { accepted = 1, receiving = 2, completed = 3, rejected = 4, failed = 5 };

template <>
constexpr std::optional<PointerPhase> fromRawValue<PointerPhase>(std::uint8_t raw) {
  return wire_enum_detail::inRange<PointerPhase>(raw, 1, 6);
}
template <>
constexpr std::optional<TavrelKey> fromRawValue<TavrelKey>(std::uint8_t raw) {
  return wire_enum_detail::inRange<TavrelKey>(raw, 1, 5);
}
template <>
constexpr std::optional<ScrollGesturePhase> fromRawValue<ScrollGesturePhase>(std::uint8_t raw) {
  return wire_enum_detail::inRange<ScrollGesturePhase>(raw, 1, 4);
}
template <>
constexpr std::optional<ScrollMomentumPhase> fromRawValue<ScrollMomentumPhase>(std::uint8_t raw) {
  return wire_enum_detail::inRange<ScrollMomentumPhase>(raw, 0, 3);
}
template <>
constexpr std::optional<GestureKind> fromRawValue<GestureKind>(std::uint8_t raw) {
  if (raw == 1) return GestureKind::magnify;
  if (raw == 255) return GestureKind::unknown;
  return std::nullopt;
}
template <>
constexpr std::optional<ViewportPanPhase> fromRawValue<ViewportPanPhase>(std::uint8_t raw) {
  return wire_enum_detail::inRange<ViewportPanPhase>(raw, 0, 2);
}
template <>
constexpr std::optional<ViewportNavigationMode> fromRawValue<ViewportNavigationMode>(std::uint8_t raw) {
  return wire_enum_detail::inRange<ViewportNavigationMode>(raw, 0, 1);
}
template <>
constexpr std::optional<ViewportMode> fromRawValue<ViewportMode>(std::uint8_t raw) {
  return wire_enum_detail::inRange<ViewportMode>(raw, 0, 1);
}
template <>
constexpr std::optional<FileOfferPurpose> fromRawValue<FileOfferPurpose>(std::uint8_t raw) {
  return wire_enum_detail::inRange<FileOfferPurpose>(raw, 0, 5);
}
template <>
constexpr std::optional<FileTransferState> fromRawValue<FileTransferState>(std::uint8_t raw) {
  return wire_enum_detail::inRange<FileTransferState>(raw, 1, 5);
}

template <>
constexpr FileOfferPurpose fromWire<FileOfferPurpose>(std::uint8_t raw) {
  return fromRawValue<FileOfferPurpose>(raw).value_or(FileOfferPurpose::userFile);
}
template <>
constexpr FileTransferState fromWire<FileTransferState>(std::uint8_t raw) {
  return fromRawValue<FileTransferState>(raw).value_or(FileTransferState::failed);
}
template <>
constexpr ScrollMomentumPhase fromWire<ScrollMomentumPhase>(std::uint8_t raw) {
  return fromRawValue<ScrollMomentumPhase>(raw).value_or(ScrollMomentumPhase::changed);
}
template <>
constexpr GestureKind fromWire<GestureKind>(std::uint8_t raw) {
  return raw == 1 ? GestureKind::magnify : GestureKind::unknown;
}

}  // namespace tavrel
