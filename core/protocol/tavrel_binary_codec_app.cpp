// Payloads of the app, menu, window and cursor messages. The menu item tree is the one
// recursive structure on the wire: writer and reader share a budget of items and a depth
// limit, so a received tree costs bounded memory and bounded recursion.

#include <limits>

#include "core/protocol/tavrel_binary_codec_payloads.h"
#include "core/protocol/tavrel_constants.h"

namespace tavrel::codec_detail {
namespace {

constexpr std::size_t maxShortAppList = std::numeric_limits<std::uint8_t>::max();
constexpr auto maxInstalledApps = static_cast<std::size_t>(TavrelConstants::maxInstalledApps);
constexpr std::size_t minAppEntryBytes = 4 + 4;
// The rank column's byte for an entry without a rank.
constexpr std::uint8_t noRankByte = 255;

constexpr std::size_t maxMenuPathPairs = 9;
constexpr std::size_t minPathPairBytes = 2 + 4;

constexpr auto menuItemBudget = static_cast<std::size_t>(TavrelConstants::maxMenuBarItems);
constexpr auto maxMenuDepth = static_cast<std::size_t>(TavrelConstants::maxMenuBarDepth);
constexpr std::size_t maxMenuListCount = std::numeric_limits<std::uint16_t>::max();
// axIndex, empty title, flags, empty mark and key, modifiers, empty children list.
constexpr std::size_t minMenuItemBytes = 2 + 4 + 1 + 4 + 4 + 1 + 2;

constexpr std::uint8_t enabledBit = 0x01;
constexpr std::uint8_t separatorBit = 0x02;
constexpr std::uint8_t sectionHeaderBit = 0x04;
constexpr std::uint8_t windowBit = 0x08;

// --- app entries ---

void writeEntries(BinaryWriter& w, const std::vector<HostAppEntry>& apps, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    w.writeString(apps[i].bundleID);
    w.writeString(apps[i].name);
  }
}

WireResult<std::vector<HostAppEntry>> readEntries(BinaryReader& r, std::size_t count, std::size_t reserveCap) {
  std::vector<HostAppEntry> apps;
  apps.reserve(reservationFor(count, reserveCap, r.remainingByteCount(), minAppEntryBytes));
  for (std::size_t i = 0; i < count; ++i) {
    TAVREL_WIRE_READ(bundleID, r.readString());
    TAVREL_WIRE_READ(name, r.readString());
    apps.push_back({std::move(bundleID), std::move(name), std::nullopt});
  }
  return apps;
}

std::size_t entriesSizeHint(const std::vector<HostAppEntry>& apps, std::size_t count) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) size += minAppEntryBytes + apps[i].bundleID.size() + apps[i].name.size();
  return size;
}

void writeShortAppList(BinaryWriter& w, const std::vector<HostAppEntry>& apps) {
  const std::size_t count = std::min(apps.size(), maxShortAppList);
  w.writeUInt8(static_cast<std::uint8_t>(count));
  writeEntries(w, apps, count);
}

WireResult<std::vector<HostAppEntry>> readShortAppList(BinaryReader& r) {
  TAVREL_WIRE_READ(count, r.readUInt8());
  return readEntries(r, count, maxShortAppList);
}

std::size_t shortAppListSizeHint(const std::vector<HostAppEntry>& apps) {
  return 1 + entriesSizeHint(apps, std::min(apps.size(), maxShortAppList));
}

// --- menu paths: interleaved index and title pairs ---

void writePathPairs(BinaryWriter& w, const std::vector<std::uint16_t>& path, const std::vector<std::string>& titles) {
  const std::size_t count = std::min({path.size(), titles.size(), maxMenuPathPairs});
  w.writeUInt8(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    w.writeUInt16(path[i]);
    w.writeString(titles[i]);
  }
}

struct PathPairs {
  std::vector<std::uint16_t> path;
  std::vector<std::string> titles;
};

// The count is taken as given, even above what a writer sends.
WireResult<PathPairs> readPathPairs(BinaryReader& r) {
  TAVREL_WIRE_READ(count, r.readUInt8());
  PathPairs pairs;
  const std::size_t room = reservationFor(count, count, r.remainingByteCount(), minPathPairBytes);
  pairs.path.reserve(room);
  pairs.titles.reserve(room);
  for (std::size_t i = 0; i < count; ++i) {
    TAVREL_WIRE_READ(index, r.readUInt16());
    TAVREL_WIRE_READ(title, r.readString());
    pairs.path.push_back(index);
    pairs.titles.push_back(std::move(title));
  }
  return pairs;
}

std::size_t pathPairsSizeHint(const std::vector<std::uint16_t>& path, const std::vector<std::string>& titles) {
  const std::size_t count = std::min({path.size(), titles.size(), maxMenuPathPairs});
  std::size_t size = 1;
  for (std::size_t i = 0; i < count; ++i) size += minPathPairBytes + titles[i].size();
  return size;
}

// --- menu item trees ---

// How many items of `items` a list at `depth` carries: none below the depth limit, never more
// than the budget left or a u16 holds.
std::size_t menuListCount(const std::vector<HostMenuItem>& items, std::size_t depth, std::size_t budget) {
  if (depth > maxMenuDepth) return 0;
  return std::min({budget, items.size(), maxMenuListCount});
}

// Depth first: an item's children follow its own fields, before its next sibling. Recursion
// stops at the first list below the depth limit, whatever the local tree's depth.
void writeMenuItems(BinaryWriter& w, const std::vector<HostMenuItem>& items, std::size_t depth, std::size_t& budget) {
  const std::size_t count = menuListCount(items, depth, budget);
  w.writeUInt16(static_cast<std::uint16_t>(count));
  budget -= count;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& item = items[i];
    w.writeUInt16(item.axIndex);
    w.writeString(item.title);
    w.writeUInt8((item.isEnabled ? enabledBit : 0) | (item.isSeparator ? separatorBit : 0) |
                 (item.isSectionHeader ? sectionHeaderBit : 0) | (item.isWindow ? windowBit : 0));
    w.writeString(item.mark);
    w.writeString(item.shortcutKey);
    w.writeUInt8(item.modifiers.rawValue);
    writeMenuItems(w, item.children, depth + 1, budget);
  }
}

void writeMenuTree(BinaryWriter& w, const std::vector<HostMenuItem>& items) {
  std::size_t budget = menuItemBudget;
  writeMenuItems(w, items, 0, budget);
}

std::size_t menuItemsSizeHint(const std::vector<HostMenuItem>& items, std::size_t depth, std::size_t& budget) {
  const std::size_t count = menuListCount(items, depth, budget);
  budget -= count;
  std::size_t size = 2;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& item = items[i];
    size += minMenuItemBytes - 2 + item.title.size() + item.mark.size() + item.shortcutKey.size();
    size += menuItemsSizeHint(item.children, depth + 1, budget);
  }
  return size;
}

std::size_t menuTreeSizeHint(const std::vector<HostMenuItem>& items) {
  std::size_t budget = menuItemBudget;
  return menuItemsSizeHint(items, 0, budget);
}

// A list that claims more items than the budget has left, or any item below the depth limit,
// refuses the whole message; so the reader recurses at most one level past the limit.
WireResult<std::vector<HostMenuItem>> readMenuItems(BinaryReader& r, std::size_t depth, std::size_t& budget) {
  TAVREL_WIRE_READ(count, r.readUInt16());
  if (count > budget || (count != 0 && depth > maxMenuDepth)) {
    return std::unexpected(TavrelProtocolError::invalidMessageType());
  }
  budget -= count;
  std::vector<HostMenuItem> items;
  items.reserve(reservationFor(count, count, r.remainingByteCount(), minMenuItemBytes));
  for (std::size_t i = 0; i < count; ++i) {
    TAVREL_WIRE_READ(axIndex, r.readUInt16());
    TAVREL_WIRE_READ(title, r.readString());
    TAVREL_WIRE_READ(flags, r.readUInt8());
    TAVREL_WIRE_READ(mark, r.readString());
    TAVREL_WIRE_READ(shortcutKey, r.readString());
    TAVREL_WIRE_READ(modifiers, r.readUInt8());
    TAVREL_WIRE_READ(children, readMenuItems(r, depth + 1, budget));
    HostMenuItem item;
    item.title = std::move(title);
    item.isEnabled = (flags & enabledBit) != 0;
    item.isSeparator = (flags & separatorBit) != 0;
    item.isSectionHeader = (flags & sectionHeaderBit) != 0;
    item.mark = std::move(mark);
    item.shortcutKey = std::move(shortcutKey);
    item.modifiers = HostMenuModifiers(modifiers);
    item.children = std::move(children);
    item.axIndex = axIndex;
    item.isWindow = (flags & windowBit) != 0;
    items.push_back(std::move(item));
  }
  return items;
}

WireResult<std::vector<HostMenuItem>> readMenuTree(BinaryReader& r) {
  std::size_t budget = menuItemBudget;
  return readMenuItems(r, 0, budget);
}

}  // namespace

// The frontmost app comes first; each entry's rank follows in a column after all entries.
void writePayload(BinaryWriter& w, const msg::HostAppList& m) {
  w.writeString(m.frontmostBundleID);
  const std::size_t count = std::min(m.apps.size(), maxShortAppList);
  w.writeUInt8(static_cast<std::uint8_t>(count));
  writeEntries(w, m.apps, count);
  for (std::size_t i = 0; i < count; ++i) w.writeUInt8(m.apps[i].recencyRank.value_or(noRankByte));
}
// Senders without ranks end after the entries; once the column begins it must be whole.
WireResult<msg::HostAppList> readPayload(BinaryReader& r, Tag<msg::HostAppList>) {
  TAVREL_WIRE_READ(frontmostBundleID, r.readString());
  TAVREL_WIRE_READ(apps, readShortAppList(r));
  if (!apps.empty() && r.remainingByteCount() >= 1) {
    for (auto& app : apps) {
      TAVREL_WIRE_READ(rank, r.readUInt8());
      if (rank != noRankByte) app.recencyRank = rank;
    }
  }
  return msg::HostAppList{std::move(apps), std::move(frontmostBundleID)};
}
std::size_t payloadSizeHint(const msg::HostAppList& m) {
  return 4 + m.frontmostBundleID.size() + shortAppListSizeHint(m.apps) + std::min(m.apps.size(), maxShortAppList);
}

void writePayload(BinaryWriter& w, const msg::RequestAppIcon& m) { w.writeString(m.bundleID); }
WireResult<msg::RequestAppIcon> readPayload(BinaryReader& r, Tag<msg::RequestAppIcon>) {
  TAVREL_WIRE_READ(bundleID, r.readString());
  return msg::RequestAppIcon{std::move(bundleID)};
}
std::size_t payloadSizeHint(const msg::RequestAppIcon& m) { return 4 + m.bundleID.size(); }

void writePayload(BinaryWriter& w, const msg::HostAppIcon& m) {
  w.writeString(m.bundleID);
  w.writeData(m.png);
}
WireResult<msg::HostAppIcon> readPayload(BinaryReader& r, Tag<msg::HostAppIcon>) {
  TAVREL_WIRE_READ(bundleID, r.readString());
  TAVREL_WIRE_READ(png, r.readData());
  return msg::HostAppIcon{std::move(bundleID), std::move(png)};
}
std::size_t payloadSizeHint(const msg::HostAppIcon& m) { return 8 + m.bundleID.size() + m.png.size(); }

void writePayload(BinaryWriter& w, const msg::ActivateApp& m) {
  w.writeString(m.bundleID);
  w.writeBool(m.allowLaunch);
}
WireResult<msg::ActivateApp> readPayload(BinaryReader& r, Tag<msg::ActivateApp>) {
  TAVREL_WIRE_READ(bundleID, r.readString());
  msg::ActivateApp m{std::move(bundleID), false};
  if (r.remainingByteCount() >= 1) {
    TAVREL_WIRE_READ(allowLaunch, r.readBool());
    m.allowLaunch = allowLaunch;
  }
  return m;
}
std::size_t payloadSizeHint(const msg::ActivateApp& m) { return 5 + m.bundleID.size(); }

void writePayload(BinaryWriter& w, const msg::HostDockApps& m) { writeShortAppList(w, m.apps); }
WireResult<msg::HostDockApps> readPayload(BinaryReader& r, Tag<msg::HostDockApps>) {
  TAVREL_WIRE_READ(apps, readShortAppList(r));
  return msg::HostDockApps{std::move(apps)};
}
std::size_t payloadSizeHint(const msg::HostDockApps& m) { return shortAppListSizeHint(m.apps); }

void writePayload(BinaryWriter& w, const msg::HostRunningApps& m) { writeShortAppList(w, m.apps); }
WireResult<msg::HostRunningApps> readPayload(BinaryReader& r, Tag<msg::HostRunningApps>) {
  TAVREL_WIRE_READ(apps, readShortAppList(r));
  return msg::HostRunningApps{std::move(apps)};
}
std::size_t payloadSizeHint(const msg::HostRunningApps& m) { return shortAppListSizeHint(m.apps); }

void writePayload(BinaryWriter& w, const msg::HostInstalledApps& m) {
  const std::size_t count = std::min(m.apps.size(), maxInstalledApps);
  w.writeUInt16(static_cast<std::uint16_t>(count));
  writeEntries(w, m.apps, count);
}
// A count above what a writer sends is read in full; only the room reserved up front is capped.
WireResult<msg::HostInstalledApps> readPayload(BinaryReader& r, Tag<msg::HostInstalledApps>) {
  TAVREL_WIRE_READ(count, r.readUInt16());
  TAVREL_WIRE_READ(apps, readEntries(r, count, maxInstalledApps));
  return msg::HostInstalledApps{std::move(apps)};
}
std::size_t payloadSizeHint(const msg::HostInstalledApps& m) {
  return 2 + entriesSizeHint(m.apps, std::min(m.apps.size(), maxInstalledApps));
}

void writePayload(BinaryWriter& w, const msg::WindowAction& m) {
  w.writeUInt8(m.rawAction);
  w.writeString(m.targetBundleID);
  if (m.displayID != 0) w.writeUInt32(m.displayID);
}
WireResult<msg::WindowAction> readPayload(BinaryReader& r, Tag<msg::WindowAction>) {
  TAVREL_WIRE_READ(rawAction, r.readUInt8());
  msg::WindowAction m{rawAction, {}, 0};
  if (r.remainingByteCount() >= 4) {
    TAVREL_WIRE_READ(target, r.readString());
    m.targetBundleID = std::move(target);
  }
  if (r.remainingByteCount() >= 4) {
    TAVREL_WIRE_READ(displayID, r.readUInt32());
    m.displayID = displayID;
  }
  return m;
}
std::size_t payloadSizeHint(const msg::WindowAction& m) { return 9 + m.targetBundleID.size(); }

void writePayload(BinaryWriter& w, const msg::AppAction& m) {
  w.writeUInt8(m.rawAction);
  w.writeString(m.bundleID);
}
WireResult<msg::AppAction> readPayload(BinaryReader& r, Tag<msg::AppAction>) {
  TAVREL_WIRE_READ(rawAction, r.readUInt8());
  TAVREL_WIRE_READ(bundleID, r.readString());
  return msg::AppAction{rawAction, std::move(bundleID)};
}
std::size_t payloadSizeHint(const msg::AppAction& m) { return 5 + m.bundleID.size(); }

void writePayload(BinaryWriter& w, const msg::FrontWindowDisplay& m) {
  w.writeString(m.bundleID);
  w.writeUInt32(m.displayID);
}
WireResult<msg::FrontWindowDisplay> readPayload(BinaryReader& r, Tag<msg::FrontWindowDisplay>) {
  TAVREL_WIRE_READ(bundleID, r.readString());
  TAVREL_WIRE_READ(displayID, r.readUInt32());
  return msg::FrontWindowDisplay{std::move(bundleID), displayID};
}
std::size_t payloadSizeHint(const msg::FrontWindowDisplay& m) { return 8 + m.bundleID.size(); }

void writePayload(BinaryWriter& w, const msg::RequestMenuBar& m) { w.writeString(m.bundleID); }
WireResult<msg::RequestMenuBar> readPayload(BinaryReader& r, Tag<msg::RequestMenuBar>) {
  TAVREL_WIRE_READ(bundleID, r.readString());
  return msg::RequestMenuBar{std::move(bundleID)};
}
std::size_t payloadSizeHint(const msg::RequestMenuBar& m) { return 4 + m.bundleID.size(); }

// The reason comes before the menus on the wire, unlike in the record.
void writePayload(BinaryWriter& w, const msg::HostMenuBar& m) {
  const auto& bar = m.menuBar;
  w.writeString(bar.bundleID);
  w.writeString(bar.appName);
  w.writeString(bar.reason);
  writeMenuTree(w, bar.menus);
}
WireResult<msg::HostMenuBar> readPayload(BinaryReader& r, Tag<msg::HostMenuBar>) {
  TAVREL_WIRE_READ(bundleID, r.readString());
  TAVREL_WIRE_READ(appName, r.readString());
  TAVREL_WIRE_READ(reason, r.readString());
  TAVREL_WIRE_READ(menus, readMenuTree(r));
  return msg::HostMenuBar{{std::move(bundleID), std::move(appName), std::move(menus), std::move(reason)}};
}
std::size_t payloadSizeHint(const msg::HostMenuBar& m) {
  const auto& bar = m.menuBar;
  return 12 + bar.bundleID.size() + bar.appName.size() + bar.reason.size() + menuTreeSizeHint(bar.menus);
}

void writePayload(BinaryWriter& w, const msg::PressMenuItem& m) {
  w.writeString(m.bundleID);
  writePathPairs(w, m.path, m.titles);
}
WireResult<msg::PressMenuItem> readPayload(BinaryReader& r, Tag<msg::PressMenuItem>) {
  TAVREL_WIRE_READ(bundleID, r.readString());
  TAVREL_WIRE_READ(pairs, readPathPairs(r));
  return msg::PressMenuItem{std::move(bundleID), std::move(pairs.path), std::move(pairs.titles)};
}
std::size_t payloadSizeHint(const msg::PressMenuItem& m) {
  return 4 + m.bundleID.size() + pathPairsSizeHint(m.path, m.titles);
}

void writePayload(BinaryWriter& w, const msg::MenuItemState& m) {
  w.writeString(m.bundleID);
  w.writeString(m.title);
  w.writeString(m.reason);
}
WireResult<msg::MenuItemState> readPayload(BinaryReader& r, Tag<msg::MenuItemState>) {
  TAVREL_WIRE_READ(bundleID, r.readString());
  TAVREL_WIRE_READ(title, r.readString());
  TAVREL_WIRE_READ(reason, r.readString());
  return msg::MenuItemState{std::move(bundleID), std::move(title), std::move(reason)};
}
std::size_t payloadSizeHint(const msg::MenuItemState& m) {
  return 12 + m.bundleID.size() + m.title.size() + m.reason.size();
}

void writePayload(BinaryWriter& w, const msg::SetContextMenus& m) { w.writeBool(m.enabled); }
WireResult<msg::SetContextMenus> readPayload(BinaryReader& r, Tag<msg::SetContextMenus>) {
  TAVREL_WIRE_READ(enabled, r.readBool());
  return msg::SetContextMenus{enabled};
}

void writePayload(BinaryWriter& w, const msg::HostContextMenu& m) {
  const auto& menu = m.menu;
  w.writeUInt32(menu.token);
  w.writeString(menu.bundleID);
  w.writeString(menu.appName);
  writeMenuTree(w, menu.items);
}
WireResult<msg::HostContextMenu> readPayload(BinaryReader& r, Tag<msg::HostContextMenu>) {
  TAVREL_WIRE_READ(token, r.readUInt32());
  TAVREL_WIRE_READ(bundleID, r.readString());
  TAVREL_WIRE_READ(appName, r.readString());
  TAVREL_WIRE_READ(items, readMenuTree(r));
  return msg::HostContextMenu{{token, std::move(bundleID), std::move(appName), std::move(items)}};
}
std::size_t payloadSizeHint(const msg::HostContextMenu& m) {
  const auto& menu = m.menu;
  return 12 + menu.bundleID.size() + menu.appName.size() + menuTreeSizeHint(menu.items);
}

void writePayload(BinaryWriter& w, const msg::PressContextMenuItem& m) {
  w.writeUInt32(m.token);
  writePathPairs(w, m.path, m.titles);
}
WireResult<msg::PressContextMenuItem> readPayload(BinaryReader& r, Tag<msg::PressContextMenuItem>) {
  TAVREL_WIRE_READ(token, r.readUInt32());
  TAVREL_WIRE_READ(pairs, readPathPairs(r));
  return msg::PressContextMenuItem{token, std::move(pairs.path), std::move(pairs.titles)};
}
std::size_t payloadSizeHint(const msg::PressContextMenuItem& m) { return 4 + pathPairsSizeHint(m.path, m.titles); }

void writePayload(BinaryWriter& w, const msg::DismissContextMenu& m) { w.writeUInt32(m.token); }
WireResult<msg::DismissContextMenu> readPayload(BinaryReader& r, Tag<msg::DismissContextMenu>) {
  TAVREL_WIRE_READ(token, r.readUInt32());
  return msg::DismissContextMenu{token};
}

void writePayload(BinaryWriter& w, const msg::ContextMenuClosed& m) {
  w.writeUInt32(m.token);
  w.writeString(m.reason);
}
WireResult<msg::ContextMenuClosed> readPayload(BinaryReader& r, Tag<msg::ContextMenuClosed>) {
  TAVREL_WIRE_READ(token, r.readUInt32());
  TAVREL_WIRE_READ(reason, r.readString());
  return msg::ContextMenuClosed{token, std::move(reason)};
}
std::size_t payloadSizeHint(const msg::ContextMenuClosed& m) { return 8 + m.reason.size(); }

void writePayload(BinaryWriter& w, const msg::CursorShape& m) {
  const auto& shape = m.shape;
  w.writeUInt64(shape.id);
  w.writeDouble(shape.hotSpot.x);
  w.writeDouble(shape.hotSpot.y);
  w.writeDouble(shape.size.width);
  w.writeDouble(shape.size.height);
  w.writeUInt8(shape.pixelScale);
  w.writeData(shape.png);
}
WireResult<msg::CursorShape> readPayload(BinaryReader& r, Tag<msg::CursorShape>) {
  TAVREL_WIRE_READ(id, r.readUInt64());
  TAVREL_WIRE_READ(hotSpotX, r.readDouble());
  TAVREL_WIRE_READ(hotSpotY, r.readDouble());
  TAVREL_WIRE_READ(width, r.readDouble());
  TAVREL_WIRE_READ(height, r.readDouble());
  TAVREL_WIRE_READ(pixelScale, r.readUInt8());
  TAVREL_WIRE_READ(png, r.readData());
  return msg::CursorShape{{id, Point{hotSpotX, hotSpotY}, Size{width, height}, pixelScale, std::move(png)}};
}
std::size_t payloadSizeHint(const msg::CursorShape& m) { return 8 + 32 + 1 + 4 + m.shape.png.size(); }

void writePayload(BinaryWriter& w, const msg::RequestCursorShape& m) { w.writeUInt64(m.id); }
WireResult<msg::RequestCursorShape> readPayload(BinaryReader& r, Tag<msg::RequestCursorShape>) {
  TAVREL_WIRE_READ(id, r.readUInt64());
  return msg::RequestCursorShape{id};
}

}  // namespace tavrel::codec_detail
