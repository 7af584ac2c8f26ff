#include "tools/tavrel-client/host_message_report.h"

#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/protocol/desk_wire.h"
#include "core/protocol/node_key.h"
#include "tools/tavrel-client/push_relay_listener.h"

namespace tavrel {
namespace {

using Json = ClientEvent::Json;

// At most this many item lines for one message: a menu bar or an app list of any size stays a
// screenful or a few.
constexpr int kMostItemLines = 500;

// What one message adds to its event: the summary after the kind, the item lines, the fields.
struct Described {
  std::string summary;
  std::vector<std::string> items;
  Json fields = Json::object();
};

std::string pointText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string hostText(std::string_view text) { return HostMessageReport::shown(text); }

std::string activeLine(std::string_view what, bool active, const std::string& reason) {
  return std::string(what) + " active=" + (active ? "1" : "0") + " reason=" + hostText(reason);
}

Described activeState(std::string_view what, bool active, const std::string& reason) {
  Described out{activeLine(what, active, reason)};
  out.fields = {{"active", active}, {"reason", reason}};
  return out;
}

Described switchState(std::string_view what, std::string_view field, bool on) {
  Described out{std::string(what) + (on ? " on" : " off")};
  out.fields[std::string(field)] = on;
  return out;
}

std::string_view displayKind(const MacDisplayEntry& entry) {
  switch (entry.kind()) {
    case MacDisplayEntry::Kind::macOwn: return "computer";
    case MacDisplayEntry::Kind::thisDevice: return "this-device";
    case MacDisplayEntry::Kind::otherDevice: return "other-device";
  }
  return "other-device";
}

Described macDisplays(const msg::MacDisplays& list) {
  Described out;
  out.summary = std::to_string(list.displays.size()) + (list.displays.size() == 1 ? " display" : " displays");
  if (list.macsOwnShape) {
    out.summary += ", this computer's own " + pointText(list.macsOwnShape->width) + "x" + pointText(list.macsOwnShape->height);
    out.fields["ownShape"] = {{"width", list.macsOwnShape->width}, {"height", list.macsOwnShape->height}};
  }
  Json displays = Json::array();
  for (const auto& entry : list.displays) {
    std::string line = "display id=" + std::to_string(entry.displayID) + " number=" + std::to_string(entry.number) +
                       " name=\"" + hostText(entry.name) + "\" at " + pointText(entry.x) + "," + pointText(entry.y) +
                       " size " + pointText(entry.width) + "x" + pointText(entry.height) + " pt (" +
                       std::to_string(entry.pixelWidth) + "x" + std::to_string(entry.pixelHeight) + " px) of " +
                       std::string(displayKind(entry));
    if (entry.isMain()) line += " main";
    if (entry.isUseAsDisplay()) line += " use-as-display";
    if (entry.isShownByDevice()) line += " shown";
    if (entry.isBuiltIn()) line += " built-in";
    if (entry.isStandIn()) line += " stand-in";
    out.items.push_back(std::move(line));
    displays.push_back({{"id", entry.displayID},
                        {"number", entry.number},
                        {"name", entry.name},
                        {"x", entry.x},
                        {"y", entry.y},
                        {"width", entry.width},
                        {"height", entry.height},
                        {"pixelWidth", entry.pixelWidth},
                        {"pixelHeight", entry.pixelHeight},
                        {"of", displayKind(entry)},
                        {"main", entry.isMain()},
                        {"useAsDisplay", entry.isUseAsDisplay()},
                        {"shown", entry.isShownByDevice()},
                        {"builtIn", entry.isBuiltIn()},
                        {"standIn", entry.isStandIn()}});
  }
  out.fields["displays"] = std::move(displays);
  return out;
}

Described displayList(const msg::DisplayList& list) {
  Described out;
  out.summary = std::to_string(list.displays.size()) + (list.displays.size() == 1 ? " display" : " displays");
  Json displays = Json::array();
  for (const auto& display : list.displays) {
    std::string line = "display id=" + std::to_string(display.displayID) + " name=\"" + hostText(display.name) +
                       "\" size " + pointText(display.widthPoints) + "x" + pointText(display.heightPoints) + " pt";
    if (display.isPrimary) line += " primary";
    if (display.isActive) line += " viewed";
    out.items.push_back(std::move(line));
    displays.push_back({{"id", display.displayID},
                        {"name", display.name},
                        {"width", display.widthPoints},
                        {"height", display.heightPoints},
                        {"primary", display.isPrimary},
                        {"viewed", display.isActive}});
  }
  out.fields["displays"] = std::move(displays);
  return out;
}

Described displayAnswer(const DisplayAnswer& answer) {
  Described out;
  out.summary = "request " + std::to_string(answer.requestID) + " display " + std::to_string(answer.number);
  out.summary += answer.accepted ? " id=" + std::to_string(answer.displayID) + " accepted"
                                 : " refused: " + hostText(answer.reason);
  out.fields = {{"requestID", answer.requestID},
                {"number", answer.number},
                {"displayID", answer.displayID},
                {"accepted", answer.accepted},
                {"reason", answer.reason}};
  return out;
}

Described deskState(const DeskStateAnswer& answer) {
  Described out;
  out.summary = "desk " + std::to_string(answer.desk) +
                (answer.active ? " on display " + std::to_string(answer.displayID) : " off: " + hostText(answer.reason));
  out.fields = {{"desk", answer.desk}, {"active", answer.active}, {"displayID", answer.displayID},
                {"reason", answer.reason}};
  return out;
}

constexpr std::array<std::pair<HostFeatures, std::string_view>, 13> kFeatureNames{{
    {HostFeatures::windowActions, "windowActions"},
    {HostFeatures::iconsForAppsNotRunning, "iconsForAppsNotRunning"},
    {HostFeatures::quitApp, "quitApp"},
    {HostFeatures::clipboardOnFileLane, "clipboardOnFileLane"},
    {HostFeatures::lanFileLane, "lanFileLane"},
    {HostFeatures::appActions, "appActions"},
    {HostFeatures::forwardsNotifications, "forwardsNotifications"},
    {HostFeatures::installedApps, "installedApps"},
    {HostFeatures::addDisplays, "addDisplays"},
    {HostFeatures::desks, "desks"},
    {HostFeatures::moveWindowToDisplay, "moveWindowToDisplay"},
    {HostFeatures::clicksAtRelativeCursor, "clicksAtRelativeCursor"},
    {HostFeatures::reportsFrontWindowDisplay, "reportsFrontWindowDisplay"},
}};

Described features(const HostFeatures& features) {
  Described out;
  Json names = Json::array();
  std::uint64_t named = 0;
  for (const auto& [feature, name] : kFeatureNames) {
    named |= feature.rawValue;
    if (!features.contains(feature)) continue;
    names.push_back(name);
    out.summary += (out.summary.empty() ? "" : " ") + std::string(name);
  }
  if (const std::uint64_t unnamed = features.rawValue & ~named; unnamed != 0) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(unnamed));
    out.summary += std::string(out.summary.empty() ? "" : " ") + "and unnamed " + text;
  }
  if (out.summary.empty()) out.summary = "none";
  out.fields = {{"features", std::move(names)}, {"bits", features.rawValue}};
  return out;
}

Described apps(const std::vector<HostAppEntry>& apps, const std::optional<std::string>& front) {
  Described out;
  out.summary = std::to_string(apps.size()) + (apps.size() == 1 ? " app" : " apps");
  if (front) {
    out.summary += ", in front " + hostText(*front);
    out.fields["front"] = *front;
  }
  Json list = Json::array();
  for (const auto& app : apps) {
    std::string line = "app " + hostText(app.bundleID) + " \"" + hostText(app.name) + "\"";
    Json entry = {{"bundleID", app.bundleID}, {"name", app.name}};
    if (app.recencyRank) {
      line += " rank=" + std::to_string(*app.recencyRank);
      entry["rank"] = *app.recencyRank;
    }
    if (out.items.size() < kMostItemLines) out.items.push_back(std::move(line));
    list.push_back(std::move(entry));
  }
  out.fields["apps"] = std::move(list);
  return out;
}

// One menu's items, a line each with its path ("menu item 1.3.1 File > Open Recent > Beta"), so
// that a script can press what it read; separators are left out.
Json menuItems(const std::vector<HostMenuItem>& items, const std::string& lead, const std::string& pathBefore,
               const std::string& titlesBefore, std::vector<std::string>& lines) {
  Json list = Json::array();
  for (const auto& item : items) {
    Json entry = {{"index", item.axIndex}};
    if (item.isSeparator) {
      entry["separator"] = true;
      list.push_back(std::move(entry));
      continue;
    }
    const std::string path = pathBefore.empty() ? std::to_string(item.axIndex)
                                                : pathBefore + "." + std::to_string(item.axIndex);
    const std::string titles = titlesBefore.empty() ? hostText(item.title) : titlesBefore + " > " + hostText(item.title);
    const std::string keys = HostMessageReport::shortcut(item);
    std::string line = lead + " " + path + " " + titles;
    if (!keys.empty()) line += " [" + keys + "]";
    if (!item.mark.empty()) line += " " + hostText(item.mark);
    if (item.isSectionHeader) line += " (heading)";
    if (!item.isEnabled) line += " (disabled)";
    if (lines.size() < kMostItemLines) lines.push_back(std::move(line));
    entry["title"] = item.title;
    entry["path"] = path;
    entry["enabled"] = item.isEnabled;
    if (!keys.empty()) entry["shortcut"] = keys;
    if (!item.mark.empty()) entry["mark"] = item.mark;
    if (item.isSectionHeader) entry["heading"] = true;
    if (item.isWindow) entry["window"] = true;
    if (!item.children.empty()) entry["items"] = menuItems(item.children, lead, path, titles, lines);
    list.push_back(std::move(entry));
  }
  return list;
}

Described menuBar(const HostMenuBar& bar) {
  Described out;
  out.summary = "menu bar app=" + hostText(bar.appName) + " bundle=" + hostText(bar.bundleID) +
                " menus=" + std::to_string(bar.menus.size()) + " reason=" + hostText(bar.reason);
  out.fields = {{"app", bar.appName}, {"bundleID", bar.bundleID}, {"reason", bar.reason}};
  out.fields["menus"] = menuItems(bar.menus, "menu item", "", "", out.items);
  return out;
}

Described contextMenu(const HostContextMenu& menu) {
  Described out;
  out.summary = "context menu token=" + std::to_string(menu.token) + " app=" + hostText(menu.appName) +
                " bundle=" + hostText(menu.bundleID) + " items=" + std::to_string(menu.items.size());
  out.fields = {{"token", menu.token}, {"app", menu.appName}, {"bundleID", menu.bundleID}};
  out.fields["items"] = menuItems(menu.items, "context item", "", "", out.items);
  return out;
}

Described cursorShape(const MacCursorShape& shape) {
  char text[160];
  std::snprintf(text, sizeof text, "cursor shape id=%016llx hotspot=%g,%g size=%gx%g scale=%u png=%zu",
                static_cast<unsigned long long>(shape.id), shape.hotSpot.x, shape.hotSpot.y, shape.size.width,
                shape.size.height, static_cast<unsigned>(shape.pixelScale), shape.png.size());
  char id[24];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(shape.id));
  Described out{text};
  out.fields = {{"id", id},
                {"hotspotX", shape.hotSpot.x},
                {"hotspotY", shape.hotSpot.y},
                {"width", shape.size.width},
                {"height", shape.size.height},
                {"scale", shape.pixelScale},
                {"pngBytes", shape.png.size()}};
  return out;
}

std::string_view transferState(FileTransferState state) {
  switch (state) {
    case FileTransferState::accepted: return "accepted";
    case FileTransferState::receiving: return "receiving";
    case FileTransferState::completed: return "completed";
    case FileTransferState::rejected: return "rejected";
    case FileTransferState::failed: return "failed";
  }
  return "failed";
}

std::string_view offerPurpose(FileOfferPurpose purpose) {
  switch (purpose) {
    case FileOfferPurpose::userFile: return "file";
    case FileOfferPurpose::diagnosticsLog: return "diagnostics-log";
    case FileOfferPurpose::sessionLog: return "session-log";
    case FileOfferPurpose::clipboardImage: return "clipboard-image";
    case FileOfferPurpose::clipboardText: return "clipboard-text";
    case FileOfferPurpose::clipboardMirror: return "clipboard-mirror";
  }
  return "file";
}

Described described(const TavrelMessage& message);

struct Describer {
  Described operator()(const msg::DisplayList& m) const { return displayList(m); }
  Described operator()(const msg::MacDisplays& m) const { return macDisplays(m); }
  Described operator()(const msg::DisplayAnswer& m) const { return displayAnswer(m.answer); }
  Described operator()(const msg::DeskState& m) const { return deskState(m.answer); }
  Described operator()(const msg::FitScreenState& m) const {
    Described out{m.active ? "Fill the Screen on" : "Fill the Screen off: " + hostText(m.reason)};
    out.fields = {{"active", m.active}, {"reason", m.reason}};
    return out;
  }
  Described operator()(const msg::DisplayInfo& m) const {
    const auto& info = m.info;
    Described out{"viewing display id=" + std::to_string(info.displayID) + " at " + pointText(info.boundsX) + "," +
                  pointText(info.boundsY) + " size " + pointText(info.boundsWidth) + "x" + pointText(info.boundsHeight) +
                  " pt scale " + pointText(info.backingScaleFactor) +
                  (info.hostDisplayName ? " name=\"" + hostText(*info.hostDisplayName) + "\"" : "")};
    out.fields = {{"displayID", info.displayID}, {"x", info.boundsX},           {"y", info.boundsY},
                  {"width", info.boundsWidth},   {"height", info.boundsHeight}, {"scale", info.backingScaleFactor}};
    if (info.hostDisplayName) out.fields["name"] = *info.hostDisplayName;
    return out;
  }
  Described operator()(const msg::StreamGeometry& m) const {
    Described out{"capture " + pointText(m.captureWidthPoints) + "x" + pointText(m.captureHeightPoints) + " pt, visible " +
                  pointText(m.visibleWidthPoints) + "x" + pointText(m.visibleHeightPoints) + " pt, " +
                  std::to_string(m.capturePixelWidth) + "x" + std::to_string(m.capturePixelHeight) + " px"};
    out.fields = {{"captureWidth", m.captureWidthPoints}, {"captureHeight", m.captureHeightPoints},
                  {"visibleWidth", m.visibleWidthPoints}, {"visibleHeight", m.visibleHeightPoints},
                  {"pixelWidth", m.capturePixelWidth},    {"pixelHeight", m.capturePixelHeight}};
    return out;
  }
  Described operator()(const msg::TextInputFocus& m) const {
    Described out{m.focused ? "text focus on: a text field takes typing" : "text focus off"};
    out.fields = {{"focused", m.focused}};
    return out;
  }
  Described operator()(const msg::HostFeatures& m) const { return features(m.features); }
  Described operator()(const msg::CurtainState& m) const { return switchState("Hide Screen", "enabled", m.enabled); }
  Described operator()(const msg::HostMuteState& m) const { return activeState("host mute", m.active, m.reason); }
  Described operator()(const msg::MicState& m) const { return activeState("mic state", m.active, m.reason); }
  Described operator()(const msg::AudioState& m) const { return activeState("audio state", m.active, m.reason); }
  Described operator()(const msg::CameraState& m) const { return activeState("camera state", m.active, m.reason); }
  Described operator()(const msg::CameraDemand& m) const {
    Described out{std::string("camera demand wanted=") + (m.wanted ? "1" : "0")};
    out.fields = {{"wanted", m.wanted}};
    return out;
  }
  Described operator()(const msg::AudioFormat& m) const {
    const auto& f = m.format;
    Described out{"audio format " + f.codecLabel() + " " + std::to_string(f.sampleRate) + " Hz " +
                  std::to_string(f.channels) + " ch " + std::to_string(f.bitrate) + " bps"};
    out.fields = {{"codec", f.codecLabel()}, {"sampleRate", f.sampleRate}, {"channels", f.channels},
                  {"bitrate", f.bitrate}};
    return out;
  }
  Described operator()(const msg::HostDisplayState& m) const {
    Described out{m.asleep ? "display asleep" : "display awake"};
    out.fields = {{"asleep", m.asleep}};
    return out;
  }
  Described operator()(const msg::HostLockState& m) const {
    Described out{m.locked ? "screen locked" : "screen unlocked"};
    out.fields = {{"locked", m.locked}};
    return out;
  }
  Described operator()(const msg::HostMacKind& m) const {
    const auto kind = [](const std::optional<HostMacKind>& k) { return k ? static_cast<int>(*k) : 0; };
    Described out{"kind of computer " + std::to_string(kind(m.presented)) + " (chosen " +
                  std::to_string(kind(m.override)) + ")"};
    out.fields = {{"presented", kind(m.presented)}, {"chosen", kind(m.override)}};
    return out;
  }
  Described operator()(const msg::HostAppList& m) const { return apps(m.apps, m.frontmostBundleID); }
  Described operator()(const msg::HostDockApps& m) const { return apps(m.apps, std::nullopt); }
  Described operator()(const msg::HostRunningApps& m) const { return apps(m.apps, std::nullopt); }
  Described operator()(const msg::HostInstalledApps& m) const { return apps(m.apps, std::nullopt); }
  Described operator()(const msg::HostAppIcon& m) const {
    Described out{"app icon " + hostText(m.bundleID) + " bytes=" + std::to_string(m.png.size())};
    out.fields = {{"bundleID", m.bundleID}, {"bytes", m.png.size()}};
    return out;
  }
  Described operator()(const msg::FrontWindowDisplay& m) const {
    Described out{"front window of " + hostText(m.bundleID) + " on display " + std::to_string(m.displayID)};
    out.fields = {{"bundleID", m.bundleID}, {"displayID", m.displayID}};
    return out;
  }
  Described operator()(const msg::HostMenuBar& m) const { return menuBar(m.menuBar); }
  Described operator()(const msg::MenuItemState& m) const {
    Described out{"menu item state bundle=" + hostText(m.bundleID) + " title=" + hostText(m.title) +
                  " reason=" + hostText(m.reason)};
    out.fields = {{"bundleID", m.bundleID}, {"title", m.title}, {"reason", m.reason}};
    return out;
  }
  Described operator()(const msg::HostContextMenu& m) const { return contextMenu(m.menu); }
  Described operator()(const msg::ContextMenuClosed& m) const {
    Described out{"context menu closed token=" + std::to_string(m.token) + " reason=" + hostText(m.reason)};
    out.fields = {{"token", m.token}, {"reason", m.reason}};
    return out;
  }
  Described operator()(const msg::CursorShape& m) const { return cursorShape(m.shape); }
  Described operator()(const msg::LocalCursorState& m) const {
    Described out{std::string("cursor state drawLocally=") + (m.drawLocally ? "1" : "0") +
                  " visible=" + (m.visible ? "1" : "0")};
    out.fields = {{"drawLocally", m.drawLocally}, {"visible", m.visible}};
    return out;
  }
  Described operator()(const msg::CursorPosition& m) const {
    Described out{"cursor position " + pointText(m.x) + "," + pointText(m.y) + " ack=" + std::to_string(m.ackSequence)};
    out.fields = {{"x", m.x}, {"y", m.y}, {"ack", m.ackSequence}};
    return out;
  }
  Described operator()(const msg::BackdropUnchanged& m) const {
    Described out{"backdrop unchanged gen=" + std::to_string(m.generation)};
    out.fields = {{"generation", m.generation}};
    return out;
  }
  Described operator()(const msg::BackdropStill& m) const {
    Described out{"backdrop still gen=" + std::to_string(m.generation) + " " + std::to_string(m.imagePixelWidth) + "x" +
                  std::to_string(m.imagePixelHeight) + " px bytes=" + std::to_string(m.imageData.size())};
    out.fields = {{"generation", m.generation},
                  {"pixelWidth", m.imagePixelWidth},
                  {"pixelHeight", m.imagePixelHeight},
                  {"bytes", m.imageData.size()}};
    return out;
  }
  Described operator()(const msg::SessionTrust& m) const {
    Described out{m.newlyPaired ? "trusted, newly paired" : "trusted"};
    out.fields = {{"newlyPaired", m.newlyPaired}};
    return out;
  }
  Described operator()(const msg::NotificationKey& m) const {
    Described out{"notification key bytes=" + std::to_string(m.key.size())};
    out.fields = {{"bytes", m.key.size()}};
    return out;
  }
  Described operator()(const msg::HostRelayInfo& m) const {
    Described out{"relays"};
    Json urls = Json::array();
    for (const auto& url : m.urls) {
      out.summary += " " + hostText(url);
      urls.push_back(url);
    }
    if (m.urls.empty()) out.summary += " none";
    out.fields = {{"urls", std::move(urls)}};
    return out;
  }
  Described operator()(const msg::FileLaneGrant& m) const {
    Described out{"file lane port=" + std::to_string(m.port)};
    out.fields = {{"port", m.port}, {"tokenBytes", m.token.size()}};
    return out;
  }
  Described operator()(const msg::LanHello& m) const {
    Described out{"host " + hostText(NodeKey::loggedID(m.macEndpointID))};
    out.fields = {{"hostID", m.macEndpointID}};
    return out;
  }
  Described operator()(const msg::PairingChallenge& m) const {
    Described out{"host " + hostText(NodeKey::loggedID(m.macEndpointID))};
    out.fields = {{"hostID", m.macEndpointID}};
    return out;
  }
  Described operator()(const msg::PairingComplete& m) const {
    Described out{"paired, this computer is " + hostText(m.displayName)};
    out.fields = {{"name", m.displayName}};
    return out;
  }
  Described operator()(const msg::PairingReject& m) const {
    Described out{"refused: " + hostText(m.reason)};
    out.fields = {{"reason", m.reason}};
    return out;
  }
  Described operator()(const msg::LinkProbe& m) const {
    Described out{"probe " + std::to_string(m.sequence)};
    out.fields = {{"sequence", m.sequence}, {"hostMillis", m.hostMillis}};
    return out;
  }
  Described operator()(const msg::StopStream& m) const {
    Described out{m.reason ? "stopped: " + hostText(*m.reason) : "stopped"};
    if (m.reason) out.fields = {{"reason", *m.reason}};
    return out;
  }
  Described operator()(const msg::ClipboardText& m) const {
    Described out{"clipboard of this computer: " + hostText(m.text)};
    out.fields = {{"text", m.text}};
    return out;
  }
  Described operator()(const msg::FileOffer& m) const {
    Described out{std::string(offerPurpose(m.purpose)) + " offered: " + hostText(m.fileName) +
                  " bytes=" + std::to_string(m.totalBytes)};
    out.fields = {{"transferID", m.transferID.description()},
                  {"name", m.fileName},
                  {"bytes", m.totalBytes},
                  {"purpose", offerPurpose(m.purpose)}};
    return out;
  }
  Described operator()(const msg::FileChunk& m) const {
    Described out{"offset " + std::to_string(m.offset) + " bytes=" + std::to_string(m.bytes.size())};
    out.fields = {{"transferID", m.transferID.description()}, {"offset", m.offset}, {"bytes", m.bytes.size()}};
    return out;
  }
  Described operator()(const msg::FileEnd& m) const {
    Described out{m.sha256.empty() ? "abandoned" : "end"};
    out.fields = {{"transferID", m.transferID.description()}, {"abandoned", m.sha256.empty()}};
    return out;
  }
  Described operator()(const msg::FileStatus& m) const {
    Described out{std::string(transferState(m.state)) + " bytes=" + std::to_string(m.bytesReceived) +
                  (m.message.empty() ? "" : ": " + hostText(m.message))};
    out.fields = {{"transferID", m.transferID.description()},
                  {"state", transferState(m.state)},
                  {"bytes", m.bytesReceived},
                  {"message", m.message}};
    return out;
  }
  Described operator()(const msg::DeskScoped& m) const {
    Described inner = described(m.inner());
    Described out{"desk " + std::to_string(m.desk) + ": " + std::string(m.inner().typeName()) +
                  (inner.summary.empty() ? "" : " " + inner.summary)};
    out.items = std::move(inner.items);
    out.fields = {{"desk", m.desk}, {"inner", m.inner().typeName()}, {"message", std::move(inner.fields)}};
    return out;
  }
  // Kinds that say nothing beyond their name here: heartbeats, the handshake's accept, media
  // that the media route carries, and what the host sends only to a viewer that handles it.
  template <class M>
  Described operator()(const M&) const {
    return {};
  }
};

Described described(const TavrelMessage& message) { return message.visit(Describer{}); }

}  // namespace

std::string HostMessageReport::shown(std::string_view text, std::size_t limit) {
  return escapedForTerminal(text.substr(0, std::min(limit, text.size())));
}

std::string HostMessageReport::shortcut(const HostMenuItem& item) {
  if (item.shortcutKey.empty()) return {};
  // This desktop's names for the host's modifier bits: the command key is Ctrl here, the
  // control key Super, the option key Alt.
  std::string out;
  const auto add = [&](HostMenuModifiers modifier, std::string_view name) {
    if (item.modifiers.contains(modifier)) out += std::string(name) + "+";
  };
  add(HostMenuModifiers::control, "Super");
  add(HostMenuModifiers::command, "Ctrl");
  add(HostMenuModifiers::option, "Alt");
  add(HostMenuModifiers::shift, "Shift");
  add(HostMenuModifiers::function, "Fn");
  return out + shown(item.shortcutKey, 40);
}

namespace {

ClientEvent receivedEvent(const TavrelMessage& message, std::string_view tag, Json how) {
  Described details = described(message);
  ClientEvent event;
  event.name = "received";
  event.fields["kind"] = message.typeName();
  for (auto& [key, value] : how.items()) event.fields[key] = std::move(value);
  for (auto& [key, value] : details.fields.items()) event.fields[key] = std::move(value);
  event.line = "received " + std::string(message.typeName());
  if (!tag.empty()) event.line += " (" + std::string(tag) + ")";
  if (!details.summary.empty()) event.line += ": " + details.summary;
  for (const auto& item : details.items) event.line += "\n" + item;
  return event;
}

}  // namespace

ClientEvent HostMessageReport::describe(const TavrelMessage& message, bool sealed) {
  return receivedEvent(message, sealed ? "sealed" : "", {{"sealed", sealed}});
}

ClientEvent HostMessageReport::describeCarried(const TavrelMessage& message, std::string_view carriage) {
  return receivedEvent(message, carriage, {{"carriage", carriage}});
}

}  // namespace tavrel
