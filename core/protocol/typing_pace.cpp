#include "core/protocol/typing_pace.h"

#include "core/models/unicode_text.h"

namespace tavrel {

double TypingPace::longestSeconds(std::string_view text) {
  return static_cast<double>(characterCount(text)) * longestStrokeSeconds;
}

}  // namespace tavrel
