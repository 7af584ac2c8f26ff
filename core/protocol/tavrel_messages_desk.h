#pragma once

// The desk wrapper and the desk and added-display requests and answers.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/models/geometry.h"
#include "core/protocol/desk_wire.h"
#include "core/protocol/tavrel_message_type.h"

namespace tavrel {
class TavrelMessage;
}

namespace tavrel::msg {

// One message addressed to one desk. The wrapped message is held out of line (the union
// contains itself) and shared: it is never changed once wrapped.
struct DeskScoped {
  static constexpr auto kType = TavrelMessageType::deskScoped;
  std::uint16_t desk = 0;
  std::shared_ptr<const TavrelMessage> message;

  static DeskScoped wrap(std::uint16_t desk, TavrelMessage message);
  const TavrelMessage& inner() const { return *message; }
  // Compares the wrapped messages, not the pointers.
  bool operator==(const DeskScoped& other) const;
};

struct AddDisplay {
  static constexpr auto kType = TavrelMessageType::addDisplay;
  AddDisplayRequest request;
  bool operator==(const AddDisplay&) const = default;
};

struct RemoveDisplay {
  static constexpr auto kType = TavrelMessageType::removeDisplay;
  std::uint16_t number = 0;
  bool operator==(const RemoveDisplay&) const = default;
};

struct ReshapeDisplay {
  static constexpr auto kType = TavrelMessageType::reshapeDisplay;
  std::uint16_t number = 0;
  double pointsWidth = 0;
  double pointsHeight = 0;
  bool operator==(const ReshapeDisplay&) const = default;
};

struct ArrangeDisplays {
  static constexpr auto kType = TavrelMessageType::arrangeDisplays;
  std::vector<DisplayPlacement> placements;
  std::uint32_t mainDisplayID = 0;
  bool operator==(const ArrangeDisplays&) const = default;
};

struct MacDisplays {
  static constexpr auto kType = TavrelMessageType::macDisplays;
  std::vector<MacDisplayEntry> displays;
  std::optional<Size> macsOwnShape;
  bool operator==(const MacDisplays&) const = default;
};

struct DisplayAnswer {
  static constexpr auto kType = TavrelMessageType::displayAnswer;
  tavrel::DisplayAnswer answer;
  bool operator==(const DisplayAnswer&) const = default;
};

struct OpenDesk {
  static constexpr auto kType = TavrelMessageType::openDesk;
  DeskOpenRequest request;
  bool operator==(const OpenDesk&) const = default;
};

struct CloseDesk {
  static constexpr auto kType = TavrelMessageType::closeDesk;
  std::uint16_t desk = 0;
  bool operator==(const CloseDesk&) const = default;
};

struct DeskState {
  static constexpr auto kType = TavrelMessageType::deskState;
  DeskStateAnswer answer;
  bool operator==(const DeskState&) const = default;
};

}  // namespace tavrel::msg
