#pragma once

#include <cstddef>
#include <string_view>

namespace tavrel {

// How the host types the text of a `typeText` message: one stroke for each character a person
// sees, each a key held for `keyHoldSeconds` (with Shift or Alt as the keyboard layout needs,
// each pressed and released `modifierGapSeconds` apart from the key), or a Unicode event held
// as long; the next stroke follows `strokeGapSeconds` after. Pointer input goes on between the
// strokes, so a client that points somewhere after sending text waits until the host can have
// typed it, with these same numbers.
struct TypingPace {
  static constexpr double strokeGapSeconds = 0.008;
  static constexpr double modifierGapSeconds = 0.008;
  static constexpr double keyHoldSeconds = 0.010;
  // Shift and Alt: the modifiers a layout needs to produce a character.
  static constexpr int mostModifiersPerStroke = 2;
  // Longer text is refused whole.
  static constexpr std::size_t maximumTypedBytes = 4096;

  // The longest one stroke takes, the gap after it included.
  static constexpr double longestStrokeSeconds =
      keyHoldSeconds + 2 * mostModifiersPerStroke * modifierGapSeconds + strokeGapSeconds;

  // The longest the host takes to type `text` once it begins: every stroke as long as
  // the longest.
  static double longestSeconds(std::string_view text);

  TypingPace() = delete;
};

}  // namespace tavrel
