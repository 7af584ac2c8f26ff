#include "host/input/keyboard_layout_map.h"

#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

KeyboardLayoutMap::KeyboardLayoutMap(std::shared_ptr<KeyboardLayoutSource> source) : source_(std::move(source)) {}

KeyboardLayoutMap::Table KeyboardLayoutMap::table() {
  if (!source_ || !source_->hasCurrentLayout()) {
    std::lock_guard lock(lock_);
    return cachedTable_;
  }
  const auto id = source_->currentSourceID();
  {
    std::lock_guard lock(lock_);
    if (hasCachedTable_ && cachedSourceID_ == id) return cachedTable_;
  }
  Table fresh = build(*source_);
  {
    std::lock_guard lock(lock_);
    cachedSourceID_ = id;
    cachedTable_ = fresh;
    hasCachedTable_ = true;
  }
  TavrelLogSink::emit("TavrelMac:typing layout %@ — %d characters mapped", id.value_or("?"),
                      static_cast<int>(fresh.size()));
  return fresh;
}

KeyboardLayoutMap::Table KeyboardLayoutMap::build(KeyboardLayoutSource& source) {
  Table table;
  if (!source.hasKeyData()) {
    TavrelLogSink::emit("TavrelMac:typing layout has no UnicodeKeyLayoutData — falling back to Unicode events");
    return table;
  }
  for (std::uint16_t keyCode = 0; keyCode < 128; ++keyCode) {
    for (const auto& combination : modifierCombinations) {
      auto text = source.translate(keyCode, combination.state);
      if (!text || text->size() != 1) continue;
      const char16_t unit = (*text)[0];
      if ((unit >= 0xD800 && unit <= 0xDFFF) || unit < 0x20 || unit == 0x7F) continue;
      // The lowest key code wins, and for one key the earliest modifier state.
      table.try_emplace(unit, Key{keyCode, combination.flags});
    }
  }
  return table;
}

}  // namespace tavrel
