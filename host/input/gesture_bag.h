#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "core/models/geometry.h"

namespace tavrel {

// The mouse buttons a client can hold. The raw value is the bit in `relativeButtons` and the
// button number of an "other" button's events.
enum class MouseButton : std::uint8_t { left = 0, right = 1, middle = 2, back = 3, forward = 4 };

// One client's input state: click counting, scroll residues and the open gesture's figures,
// the relative cursor, held buttons and keys, and the modifier flags of its key input.
struct GestureBag {
  double lastClickTime = 0;
  Point lastClickLocation;
  std::int64_t clickCount = 0;
  double scrollResidueX = 0;
  double scrollResidueY = 0;
  double scrollRxX = 0;
  double scrollRxY = 0;
  std::int64_t scrollPostedX = 0;
  std::int64_t scrollPostedY = 0;
  int scrollEvents = 0;
  double scrollFirstAt = 0;
  double scrollLastAt = 0;
  double scrollGapMaxMs = 0;
  int scrollGapStalls = 0;
  double scrollWaitMaxMs = 0;
  double magnifyResidue = 0;
  std::optional<Point> relativeCursorLocation;
  std::uint32_t lastCursorSequence = 0;
  std::uint8_t relativeButtons = 0;
  std::int64_t relativeLeftClickCount = 1;
  std::int64_t relativeRightClickCount = 1;
  bool absoluteLeftDown = false;
  std::set<std::uint16_t> hidKeysDown;
  std::set<std::uint16_t> mediaKeysDown;
  std::uint64_t modifierFlags = 0;

  bool operator==(const GestureBag&) const = default;
};

}  // namespace tavrel
