#include "platform/input/sim/sim_keyboard_layout.h"

namespace tavrel {

SimKeyboardLayout::SimKeyboardLayout() : sourceID_("com.apple.keylayout.US"), table_(usLayout()) {}

SimKeyboardLayout::Table SimKeyboardLayout::usLayout() {
  struct Key {
    std::uint16_t code;
    char16_t plain;
    char16_t shifted;
  };
  static constexpr Key keys[] = {
      {0, u'a', u'A'},  {1, u's', u'S'},  {2, u'd', u'D'},   {3, u'f', u'F'},  {4, u'h', u'H'},
      {5, u'g', u'G'},  {6, u'z', u'Z'},  {7, u'x', u'X'},   {8, u'c', u'C'},  {9, u'v', u'V'},
      {11, u'b', u'B'}, {12, u'q', u'Q'}, {13, u'w', u'W'},  {14, u'e', u'E'}, {15, u'r', u'R'},
      {16, u'y', u'Y'}, {17, u't', u'T'}, {18, u'1', u'!'},  {19, u'2', u'@'}, {20, u'3', u'#'},
      {21, u'4', u'$'}, {22, u'6', u'^'}, {23, u'5', u'%'},  {24, u'=', u'+'}, {25, u'9', u'('},
      {26, u'7', u'&'}, {27, u'-', u'_'}, {28, u'8', u'*'},  {29, u'0', u')'}, {30, u']', u'}'},
      {31, u'o', u'O'}, {32, u'u', u'U'}, {33, u'[', u'{'},  {34, u'i', u'I'}, {35, u'p', u'P'},
      {36, u'\r', u'\r'}, {37, u'l', u'L'}, {38, u'j', u'J'}, {39, u'\'', u'"'}, {40, u'k', u'K'},
      {41, u';', u':'}, {42, u'\\', u'|'}, {43, u',', u'<'}, {44, u'/', u'?'}, {45, u'n', u'N'},
      {46, u'm', u'M'}, {47, u'.', u'>'}, {48, u'\t', u'\t'}, {49, u' ', u' '}, {50, u'`', u'~'},
  };
  Table table;
  for (const auto& key : keys) {
    table[{key.code, 0}] = std::u16string(1, key.plain);
    table[{key.code, shiftState}] = std::u16string(1, key.shifted);
  }
  table[{5, optionState}] = u"\u00A9";                // Option-G: copyright sign
  table[{35, optionState}] = u"\u03C0";               // Option-P: pi
  table[{19, optionState}] = u"\u2122";               // Option-2: trade mark
  table[{19, shiftState | optionState}] = u"\u20AC";  // Shift-Option-2: euro sign
  // Option-E is a dead key (an accent waiting for its letter): it yields nothing.
  return table;
}

bool SimKeyboardLayout::hasCurrentLayout() {
  std::lock_guard lock(mutex_);
  return present_;
}

std::optional<std::string> SimKeyboardLayout::currentSourceID() {
  std::lock_guard lock(mutex_);
  return sourceID_;
}

bool SimKeyboardLayout::hasKeyData() {
  std::lock_guard lock(mutex_);
  return hasKeyData_;
}

std::optional<std::u16string> SimKeyboardLayout::translate(std::uint16_t keyCode, std::uint32_t modifierState) {
  ++translations_;
  std::lock_guard lock(mutex_);
  if (!hasKeyData_) return std::nullopt;
  auto it = table_.find({keyCode, modifierState});
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

void SimKeyboardLayout::setLayout(std::optional<std::string> sourceID, Table table, bool hasKeyData) {
  std::lock_guard lock(mutex_);
  present_ = true;
  sourceID_ = std::move(sourceID);
  table_ = std::move(table);
  hasKeyData_ = hasKeyData;
}

void SimKeyboardLayout::setNoLayout() {
  std::lock_guard lock(mutex_);
  present_ = false;
}

}  // namespace tavrel
