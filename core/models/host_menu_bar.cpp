#include "core/models/host_menu_bar.h"

namespace tavrel {
namespace {

std::int64_t countItems(const std::vector<HostMenuItem>& items) {
  std::int64_t count = static_cast<std::int64_t>(items.size());
  for (const auto& item : items) count += countItems(item.children);
  return count;
}

void collectWindows(const std::vector<HostMenuItem>& items, std::vector<std::uint16_t>& path,
                    std::vector<std::string>& titles, std::vector<HostMenuWindow>& out) {
  for (const auto& item : items) {
    path.push_back(item.axIndex);
    titles.push_back(item.title);
    if (item.isWindow && item.isCommand()) out.push_back({item, path, titles});
    collectWindows(item.children, path, titles, out);
    path.pop_back();
    titles.pop_back();
  }
}

}  // namespace

HostMenuItem HostMenuItem::separator(std::uint16_t axIndex) {
  HostMenuItem item;
  item.isSeparator = true;
  item.axIndex = axIndex;
  return item;
}

std::string HostMenuItem::shortcutDisplay() const {
  if (shortcutKey.empty()) return {};
  // The menus are read with Control as the command flag, Alt as option and Super as control.
  std::string out;
  if (modifiers.contains(HostMenuModifiers::function)) out += "Fn+";
  if (modifiers.contains(HostMenuModifiers::control)) out += "Super+";
  if (modifiers.contains(HostMenuModifiers::command)) out += "Ctrl+";
  if (modifiers.contains(HostMenuModifiers::option)) out += "Alt+";
  if (modifiers.contains(HostMenuModifiers::shift)) out += "Shift+";
  return out + shortcutKey;
}

std::int64_t HostMenuBar::itemCount() const { return countItems(menus); }

std::vector<HostMenuWindow> HostMenuBar::windowList() const {
  std::vector<HostMenuWindow> windows;
  std::vector<std::uint16_t> path;
  std::vector<std::string> titles;
  collectWindows(menus, path, titles, windows);
  return windows;
}

}  // namespace tavrel
