#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/input/keyboard_layout_source.h"

namespace tavrel {

// A keyboard layout held in memory: by default the Mac's U.S. layout (letters, digits,
// punctuation, Space, with Shift; a few Option characters). Tests switch layouts and count
// lookups.
class SimKeyboardLayout final : public KeyboardLayoutSource {
 public:
  using Table = std::map<std::pair<std::uint16_t, std::uint32_t>, std::u16string>;

  SimKeyboardLayout();

  bool hasCurrentLayout() override;
  std::optional<std::string> currentSourceID() override;
  bool hasKeyData() override;
  std::optional<std::u16string> translate(std::uint16_t keyCode, std::uint32_t modifierState) override;

  static Table usLayout();
  void setLayout(std::optional<std::string> sourceID, Table table, bool hasKeyData = true);
  void setNoLayout();
  int translations() const { return translations_.load(); }

 private:
  std::mutex mutex_;
  bool present_ = true;
  std::optional<std::string> sourceID_;
  bool hasKeyData_ = true;
  Table table_;
  std::atomic<int> translations_{0};
};

}  // namespace tavrel
