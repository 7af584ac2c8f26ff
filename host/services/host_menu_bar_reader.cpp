#include "host/services/host_menu_bar_reader.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <variant>

namespace tavrel {

namespace {

using WindowTable = std::map<std::string, bool>;

struct ReadingState {
  int allowance = HostMenuBarReader::itemAllowance;
  bool truncated = false;
  double deadline = 0;
};

// UTF-8 length of the scalar that starts with `lead` (1 for a stray byte).
std::size_t menuScalarLength(unsigned char lead) {
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

std::optional<char32_t> firstScalar(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = std::min(menuScalarLength(lead), text.size());
  if (length == 1) return lead;
  char32_t scalar = lead & (0xff >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) scalar = (scalar << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
  return scalar;
}

std::optional<int> axInteger(Accessibility& ax, const AXElement& element, std::string_view attribute) {
  auto value = ax.copyAttribute(element, attribute);
  if (!value) return std::nullopt;
  if (const double* number = std::get_if<double>(&*value)) return static_cast<int>(*number);
  return std::nullopt;
}

std::string titleOf(Accessibility& ax, const AXElement& element) {
  return HostMenuBarReader::cutTitle(axString(ax, element, "AXTitle").value_or(""));
}

// "AXChildren", each given the messaging timeout.
std::vector<AXElement> childrenWithTimeout(Accessibility& ax, const AXElement& element) {
  auto children = axChildren(ax, element, "AXChildren");
  std::erase(children, nullptr);
  for (const auto& child : children) ax.setMessagingTimeout(child, HostMenuBarReader::elementTimeout);
  return children;
}

AXElement elementWithTimeout(Accessibility& ax, const AXElement& element, std::string_view attribute) {
  AXElement found = axElement(ax, element, attribute);
  if (found) ax.setMessagingTimeout(found, HostMenuBarReader::elementTimeout);
  return found;
}

AXElement firstMenuAmong(Accessibility& ax, const std::vector<AXElement>& elements) {
  for (const auto& element : elements) {
    if (axString(ax, element, "AXRole") == "AXMenu") return element;
  }
  return nullptr;
}

std::uint16_t indexOf(std::size_t position) { return static_cast<std::uint16_t>(std::min<std::size_t>(position, 65535)); }

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

void finishMenu(std::vector<HostMenuItem>& items, ReadingState& state, const WindowTable& windows) {
  if (!items.empty() && items.back().isSeparator) {
    items.pop_back();
    ++state.allowance;
  }
  const bool hasMinimize = std::ranges::any_of(items, [](const HostMenuItem& item) {
    return item.shortcutKey == "M" && item.modifiers == HostMenuModifiers::command;
  });
  if (hasMinimize && !windows.empty()) {
    const auto lastSeparator =
        std::find_if(items.rbegin(), items.rend(), [](const HostMenuItem& item) { return item.isSeparator; });
    if (lastSeparator != items.rend()) {
      for (auto item = lastSeparator.base(); item != items.end(); ++item) {
        if (item->isWindow || !item->isCommand()) continue;
        item->isWindow = std::ranges::any_of(windows, [&](const auto& w) { return startsWith(item->title, w.first); });
      }
    }
  }
  for (auto& item : items) {
    if (!item.isWindow) continue;
    std::optional<bool> minimized;
    if (const auto exact = windows.find(item.title); exact != windows.end()) {
      minimized = exact->second;
    } else {
      // The longest window title that begins the item's decides.
      for (const auto& [title, value] : windows) {
        if (startsWith(item.title, title)) minimized = value;
      }
    }
    if (!minimized) continue;
    if (*minimized) {
      item.mark = "◆";
    } else if (item.mark == "◆") {
      item.mark.clear();
    }
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].isSectionHeader && (i + 1 == items.size() || items[i + 1].isSeparator)) items[i].isSectionHeader = false;
  }
}

std::vector<HostMenuItem> readItems(Accessibility& ax, const Clock& clock, const AXElement& menu, int depth,
                                    ReadingState& state, const WindowTable& windows) {
  std::vector<HostMenuItem> items;
  const auto children = childrenWithTimeout(ax, menu);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const AXElement& child = children[i];
    if (state.allowance < 1 || clock.monotonicNow() >= state.deadline) {
      state.truncated = true;
      break;
    }
    if (axString(ax, child, "AXRole") != "AXMenuItem") continue;
    const std::string title = titleOf(ax, child);
    const bool enabled = axBool(ax, child, "AXEnabled").value_or(false);
    const AXElement submenu = firstMenuAmong(ax, childrenWithTimeout(ax, child));
    if (title.empty()) {
      if (enabled || submenu || items.empty() || items.back().isSeparator) continue;
      items.push_back(HostMenuItem::separator(indexOf(i)));
      --state.allowance;
      continue;
    }
    std::vector<HostMenuItem> grandchildren;
    if (submenu) {
      if (depth > HostMenuBarReader::deepestMenu - 1) continue;
      --state.allowance;
      grandchildren = readItems(ax, clock, submenu, depth + 1, state, windows);
      if (grandchildren.empty()) {
        ++state.allowance;
        continue;
      }
    } else {
      --state.allowance;
    }
    auto [key, modifiers] = HostMenuBarReader::keyEquivalent(
        axString(ax, child, "AXMenuItemCmdChar"), axInteger(ax, child, "AXMenuItemCmdVirtualKey"),
        axInteger(ax, child, "AXMenuItemCmdGlyph"), axInteger(ax, child, "AXMenuItemCmdModifiers").value_or(0));
    HostMenuItem item;
    item.title = title;
    item.isEnabled = enabled;
    item.mark = axString(ax, child, "AXMenuItemMarkChar").value_or("");
    const std::string identifier = axString(ax, child, "AXIdentifier").value_or("");
    item.isSectionHeader = !enabled && grandchildren.empty() && identifier.empty() && key.empty() && item.mark.empty();
    item.isWindow = grandchildren.empty() && !item.isSectionHeader && identifier == "makeKeyAndOrderFront:";
    item.shortcutKey = std::move(key);
    item.modifiers = modifiers;
    item.children = std::move(grandchildren);
    item.axIndex = indexOf(i);
    items.push_back(std::move(item));
  }
  finishMenu(items, state, windows);
  return items;
}

AXElement findChild(Accessibility& ax, const std::vector<AXElement>& children, std::uint16_t axIndex,
                    const std::string& title, std::size_t first) {
  if (first <= axIndex && axIndex < children.size() && titleOf(ax, children[axIndex]) == title) {
    return children[axIndex];
  }
  for (std::size_t i = first; i < children.size(); ++i) {
    if (titleOf(ax, children[i]) == title) return children[i];
  }
  return nullptr;
}

using MenuPressOutcome = HostMenuBarReader::PressOutcome;

// Follows path and titles from `current` (the item at level 0) down to the target and
// presses it.
MenuPressOutcome descendAndPress(Accessibility& ax, AXElement current, const std::vector<std::uint16_t>& path,
                        const std::vector<std::string>& titles) {
  for (std::size_t level = 1; level < path.size(); ++level) {
    const auto children = childrenWithTimeout(ax, current);
    if (children.empty()) return MenuPressOutcome::of(MenuPressOutcome::Kind::changed);
    const AXElement menu = firstMenuAmong(ax, children);
    if (!menu) return MenuPressOutcome::of(MenuPressOutcome::Kind::changed);
    current = findChild(ax, childrenWithTimeout(ax, menu), path[level], titles[level], 0);
    if (!current) return MenuPressOutcome::of(MenuPressOutcome::Kind::changed);
  }
  if (firstMenuAmong(ax, childrenWithTimeout(ax, current))) return MenuPressOutcome::of(MenuPressOutcome::Kind::refused);
  if (!axBool(ax, current, "AXEnabled").value_or(false)) return MenuPressOutcome::of(MenuPressOutcome::Kind::disabled);
  const AXError error = ax.performAction(current, "AXPress");
  if (error != AXError::success) return MenuPressOutcome::failedWith(error);
  return MenuPressOutcome::of(MenuPressOutcome::Kind::pressed);
}

const std::map<int, std::string>& glyphKeys() {
  static const std::map<int, std::string> table = [] {
    std::map<int, std::string> keys = {
        {2, "⇥"},   {3, "⇤"},   {4, "⌤"},   {9, "Space"}, {10, "⌦"},  {11, "↩"},  {13, "↩"},  {23, "⌫"},
        {27, "⎋"},  {28, "⌧"},  {98, "⇞"},  {99, "⇪"},    {100, "←"}, {101, "→"}, {102, "↖"}, {103, "Help"},
        {104, "↑"}, {105, "↘"}, {106, "↓"}, {107, "⇟"},   {110, "⏻"}, {135, "F13"}, {136, "F14"}, {137, "F15"},
        {140, "⏏"}, {143, "F16"}, {144, "F17"}, {145, "F18"}, {146, "F19"}};
    for (int f = 1; f <= 12; ++f) keys[110 + f] = "F" + std::to_string(f);
    return keys;
  }();
  return table;
}

const std::map<int, std::string>& virtualKeyKeys() {
  static const std::map<int, std::string> table = {
      {36, "↩"},  {48, "⇥"},  {49, "Space"}, {51, "⌫"},  {53, "⎋"},  {71, "⌧"},  {76, "⌤"},  {114, "Help"},
      {115, "↖"}, {116, "⇞"}, {117, "⌦"},    {119, "↘"}, {121, "⇟"}, {123, "←"}, {124, "→"}, {125, "↓"},
      {126, "↑"}, {122, "F1"}, {120, "F2"},  {99, "F3"}, {118, "F4"}, {96, "F5"}, {97, "F6"}, {98, "F7"},
      {100, "F8"}, {101, "F9"}, {109, "F10"}, {103, "F11"}, {111, "F12"}, {105, "F13"}, {107, "F14"}, {113, "F15"}};
  return table;
}

const std::map<char32_t, std::string>& characterKeys() {
  static const std::map<char32_t, std::string> table = [] {
    std::map<char32_t, std::string> keys = {
        {0x0003, "⌤"}, {0x0008, "⌫"}, {0x0009, "⇥"}, {0x000D, "↩"}, {0x001B, "⎋"}, {0x0020, "Space"}, {0x007F, "⌫"},
        {0xF700, "↑"}, {0xF701, "↓"}, {0xF702, "←"}, {0xF703, "→"}, {0xF728, "⌦"}, {0xF729, "↖"},    {0xF72B, "↘"},
        {0xF72C, "⇞"}, {0xF72D, "⇟"}};
    for (int f = 0; f < 12; ++f) keys[0xF704 + f] = "F" + std::to_string(f + 1);
    return keys;
  }();
  return table;
}

}  // namespace

std::string HostMenuBarReader::PressOutcome::description() const {
  switch (kind) {
    case Kind::failed: return "failed(" + std::to_string(axErrorCode(error)) + ")";
    case Kind::pressed: return "pressed";
    case Kind::disabled: return "disabled";
    case Kind::changed: return "changed";
    case Kind::refused: return "refused";
    case Kind::noMenuBar: return "noMenuBar";
  }
  return "failed";
}

std::string HostMenuBarReader::cutTitle(const std::string& title) {
  std::size_t offset = 0;
  for (std::size_t count = 0; offset < title.size() && count < titleLength; ++count) {
    offset += menuScalarLength(static_cast<unsigned char>(title[offset]));
  }
  return title.substr(0, std::min(offset, title.size()));
}

std::pair<std::string, HostMenuModifiers> HostMenuBarReader::keyEquivalent(const std::optional<std::string>& character,
                                                                           std::optional<int> virtualKey,
                                                                           std::optional<int> glyph, int modifiers) {
  std::string key;
  if (const auto found = glyph ? glyphKeys().find(*glyph) : glyphKeys().end(); found != glyphKeys().end()) {
    key = found->second;
  } else if (const auto vk = virtualKey ? virtualKeyKeys().find(*virtualKey) : virtualKeyKeys().end();
             vk != virtualKeyKeys().end()) {
    key = vk->second;
  } else if (character && !character->empty()) {
    const char32_t scalar = *firstScalar(*character);
    if (const auto named = characterKeys().find(scalar); named != characterKeys().end()) {
      key = named->second;
    } else if (!(scalar >= 0xF700 && scalar <= 0xF8FF) && scalar >= 0x20) {
      key = *character;
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
    }
  }
  if (key.empty()) return {std::string(), HostMenuModifiers{}};
  HostMenuModifiers result{};
  if (!(modifiers & 0x08)) result.insert(HostMenuModifiers::command);
  if (modifiers & 0x01) result.insert(HostMenuModifiers::shift);
  if (modifiers & 0x02) result.insert(HostMenuModifiers::option);
  if (modifiers & 0x04) result.insert(HostMenuModifiers::control);
  if (modifiers & 0x10) result.insert(HostMenuModifiers::function);
  return {key, result};
}

HostMenuBarReader::MenuBarReading HostMenuBarReader::readMenus(Accessibility& ax, const Clock& clock, ProcessID pid,
                                                               const std::string& bundleID,
                                                               const std::string& appName) {
  const double start = clock.monotonicNow();
  const auto elapsed = [&] { return (clock.monotonicNow() - start) * 1000; };
  ReadingState state;
  const AXElement app = ax.application(pid);
  ax.setMessagingTimeout(app, elementTimeout);
  const AXElement menuBar = elementWithTimeout(ax, app, "AXMenuBar");
  if (!menuBar) {
    return {HostMenuBar{bundleID, appName, {}, "The computer could not read " + appName + "’s menus."}, 0, elapsed(),
            false};
  }
  WindowTable windows;
  for (const auto& window : axChildren(ax, app, "AXWindows")) {
    if (!window) continue;
    ax.setMessagingTimeout(window, elementTimeout);
    const std::string title = axString(ax, window, "AXTitle").value_or("");
    if (title.empty()) continue;
    const bool minimized = axBool(ax, window, "AXMinimized").value_or(false);
    const auto [entry, added] = windows.emplace(title, minimized);
    if (!added) entry->second = entry->second && minimized;
  }
  state.deadline = start + menuBarDeadline;
  HostMenuBar bar{bundleID, appName, {}, ""};
  const auto items = childrenWithTimeout(ax, menuBar);
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (state.allowance < 1 || clock.monotonicNow() >= state.deadline) {
      state.truncated = true;
      break;
    }
    const std::string title = titleOf(ax, items[i]);
    if (title.empty()) continue;
    const AXElement menu = firstMenuAmong(ax, childrenWithTimeout(ax, items[i]));
    if (!menu) continue;
    --state.allowance;
    auto children = readItems(ax, clock, menu, 1, state, windows);
    if (children.empty()) continue;
    HostMenuItem top;
    top.title = title;
    top.isEnabled = true;
    top.children = std::move(children);
    top.axIndex = indexOf(i);
    bar.menus.push_back(std::move(top));
  }
  const bool truncated = state.truncated || state.allowance <= 0 || clock.monotonicNow() >= state.deadline;
  const std::int64_t count = bar.itemCount();
  return {std::move(bar), count, elapsed(), truncated};
}

HostMenuBarReader::MenuReading HostMenuBarReader::readMenu(Accessibility& ax, const Clock& clock,
                                                           const AXElement& menu) {
  const double start = clock.monotonicNow();
  ReadingState state;
  ax.setMessagingTimeout(menu, elementTimeout);
  state.deadline = start + openMenuDeadline;
  auto items = readItems(ax, clock, menu, 1, state, {});
  HostMenuBar holder;
  holder.menus = items;
  return {std::move(items), holder.itemCount(), state.truncated, (clock.monotonicNow() - start) * 1000};
}

bool HostMenuBarReader::isContextMenu(Accessibility& ax, const AXElement& menu) {
  ax.setMessagingTimeout(menu, elementTimeout);
  const AXElement parent = axElement(ax, menu, "AXParent");
  if (!parent) return false;
  const auto role = axString(ax, parent, "AXRole");
  if (!role) return false;
  return *role != "AXMenuBarItem" && *role != "AXMenuItem";
}

HostMenuBarReader::PressOutcome HostMenuBarReader::pressMenuBarItem(Accessibility& ax, ProcessID pid,
                                                                   const std::vector<std::uint16_t>& path,
                                                                   const std::vector<std::string>& titles) {
  if (path.empty() || path.size() != titles.size()) return PressOutcome::of(PressOutcome::Kind::refused);
  const AXElement app = ax.application(pid);
  ax.setMessagingTimeout(app, elementTimeout);
  const AXElement menuBar = elementWithTimeout(ax, app, "AXMenuBar");
  if (!menuBar) return PressOutcome::of(PressOutcome::Kind::noMenuBar);
  const AXElement top = findChild(ax, childrenWithTimeout(ax, menuBar), path[0], titles[0], 1);
  if (!top) return PressOutcome::of(PressOutcome::Kind::changed);
  if (path.size() == 1) return PressOutcome::of(PressOutcome::Kind::refused);
  return descendAndPress(ax, top, path, titles);
}

HostMenuBarReader::PressOutcome HostMenuBarReader::press(Accessibility& ax, const std::vector<std::uint16_t>& path,
                                                        const std::vector<std::string>& titles,
                                                        const AXElement& menu) {
  if (path.empty() || path.size() != titles.size()) return PressOutcome::of(PressOutcome::Kind::refused);
  ax.setMessagingTimeout(menu, elementTimeout);
  const AXElement first = findChild(ax, childrenWithTimeout(ax, menu), path[0], titles[0], 0);
  if (!first) return PressOutcome::of(PressOutcome::Kind::changed);
  return descendAndPress(ax, first, path, titles);
}

}  // namespace tavrel
