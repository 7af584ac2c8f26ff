#include "platform/display/linux/mutter_display_state.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <optional>

namespace tavrel {

namespace {

std::string text(const char* value) { return value ? value : ""; }

// Each reader answers false at the first malformed part, and the whole reply is refused.

// Runs `element` (which answers whether it could read one) for each element of the array at
// the reading position, whose elements have the signature `contents`, up to kMaxEntries; the
// rest is skipped.
template <class Element>
bool forEachElement(sd_bus_message* m, const char* contents, Element element) {
  if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, contents) < 0) return false;
  for (int count = 0;; ++count) {
    const int end = sd_bus_message_at_end(m, false);
    if (end < 0) return false;
    if (end > 0) break;
    const bool read = count < MutterDisplayState::kMaxEntries ? element() : sd_bus_message_skip(m, contents) >= 0;
    if (!read) return false;
  }
  return sd_bus_message_exit_container(m) >= 0;
}

// Reads an a{sv}, handing each entry's name and variant type to `entry`, which reads the
// variant when it wants it (answering 1, or -1 when that failed) or leaves it (0) to be skipped.
template <class Entry>
bool readProperties(sd_bus_message* m, Entry entry) {
  return forEachElement(m, "{sv}", [&] {
    const char* name = nullptr;
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv") < 0 ||
        sd_bus_message_read(m, "s", &name) < 0 || sd_bus_message_peek_type(m, &type, &contents) < 0) {
      return false;
    }
    const int taken = entry(text(name), text(contents));
    if (taken < 0 || (taken == 0 && sd_bus_message_skip(m, "v") < 0)) return false;
    return sd_bus_message_exit_container(m) >= 0;
  });
}

// For readProperties: reads a "b" variant into `value`.
int takeBool(sd_bus_message* m, bool& value) {
  int read = 0;
  if (sd_bus_message_read(m, "v", "b", &read) < 0) return -1;
  value = read != 0;
  return 1;
}

// Which monitor, by its four strings (connector, vendor, product, serial).
bool readMonitorSpec(sd_bus_message* m, MutterMonitor& monitor) {
  const char* connector = nullptr;
  const char* vendor = nullptr;
  const char* product = nullptr;
  const char* serial = nullptr;
  if (sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serial) < 0) return false;
  monitor.connector = text(connector);
  monitor.vendor = text(vendor);
  monitor.product = text(product);
  monitor.serial = text(serial);
  return true;
}

bool readMode(sd_bus_message* m, MutterMonitor& monitor) {
  const char* id = nullptr;
  int width = 0;
  int height = 0;
  double refresh = 0;
  double preferredScale = 0;
  bool current = false;
  const bool read =
      sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "siiddada{sv}") >= 0 &&
      sd_bus_message_read(m, "siidd", &id, &width, &height, &refresh, &preferredScale) >= 0 &&
      sd_bus_message_skip(m, "ad") >= 0 &&
      readProperties(m, [&](const std::string& name, const std::string& type) {
        return name == "is-current" && type == "b" ? takeBool(m, current) : 0;
      }) &&
      sd_bus_message_exit_container(m) >= 0;
  if (read && current && width > 0 && height > 0) monitor.currentMode = {width, height};
  return read;
}

bool readMonitor(sd_bus_message* m, std::vector<MutterMonitor>& monitors) {
  MutterMonitor monitor;
  const bool read = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "(ssss)a(siiddada{sv})a{sv}") >= 0 &&
                    readMonitorSpec(m, monitor) &&
                    forEachElement(m, "(siiddada{sv})", [&] { return readMode(m, monitor); }) &&
                    readProperties(m, [&](const std::string& name, const std::string& type) {
                      return name == "is-builtin" && type == "b" ? takeBool(m, monitor.builtIn) : 0;
                    }) &&
                    sd_bus_message_exit_container(m) >= 0;
  if (read) monitors.push_back(std::move(monitor));
  return read;
}

bool readLogicalMonitor(sd_bus_message* m, std::vector<MutterLogicalMonitor>& logicalMonitors) {
  MutterLogicalMonitor logical;
  int primary = 0;
  const bool read =
      sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "iiduba(ssss)a{sv}") >= 0 &&
      sd_bus_message_read(m, "iidub", &logical.x, &logical.y, &logical.scale, &logical.transform, &primary) >= 0 &&
      forEachElement(m, "(ssss)",
                     [&] {
                       MutterMonitor spec;
                       if (!readMonitorSpec(m, spec)) return false;
                       logical.connectors.push_back(std::move(spec.connector));
                       return true;
                     }) &&
      sd_bus_message_skip(m, "a{sv}") >= 0 && sd_bus_message_exit_container(m) >= 0;
  logical.primary = primary != 0;
  if (read) logicalMonitors.push_back(std::move(logical));
  return read;
}

// For readProperties: reads an "i" variant into `value`.
int takeInt(sd_bus_message* m, int& value) { return sd_bus_message_read(m, "v", "i", &value) < 0 ? -1 : 1; }

// One output of GetResources: (u id, x winsys id, i crtc, au crtcs, s name, au modes, au clones,
// a{sv} properties); its name and physical size.
bool readOutput(sd_bus_message* m, std::string& name, int& widthMm, int& heightMm) {
  const char* connector = nullptr;
  const bool read = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "uxiausauaua{sv}") >= 0 &&
                    sd_bus_message_skip(m, "uxiau") >= 0 && sd_bus_message_read(m, "s", &connector) >= 0 &&
                    sd_bus_message_skip(m, "auau") >= 0 &&
                    readProperties(m, [&](const std::string& property, const std::string& type) {
                      if (type != "i") return 0;
                      if (property == "width-mm") return takeInt(m, widthMm);
                      if (property == "height-mm") return takeInt(m, heightMm);
                      return 0;
                    }) &&
                    sd_bus_message_exit_container(m) >= 0;
  name = text(connector);
  return read;
}

bool turnedSideways(std::uint32_t transform) { return transform % 2 == 1; }

}  // namespace

std::expected<MutterDisplayState, std::string> MutterDisplayState::read(sd_bus_message* reply) {
  MutterDisplayState state;
  std::uint32_t serial = 0;
  std::uint32_t layoutMode = 0;
  const bool read =
      sd_bus_message_read(reply, "u", &serial) >= 0 &&
      forEachElement(reply, "((ssss)a(siiddada{sv})a{sv})", [&] { return readMonitor(reply, state.monitors); }) &&
      forEachElement(reply, "(iiduba(ssss)a{sv})",
                     [&] { return readLogicalMonitor(reply, state.logicalMonitors); }) &&
      readProperties(reply, [&](const std::string& name, const std::string& type) {
        if (name != "layout-mode" || type != "u") return 0;
        return sd_bus_message_read(reply, "v", "u", &layoutMode) < 0 ? -1 : 1;
      });
  if (!read) return std::unexpected("the monitor state is not in the expected form");
  state.logicalLayout = layoutMode == 1;
  return state;
}

bool MutterDisplayState::readPhysicalSizes(sd_bus_message* resources) {
  return sd_bus_message_skip(resources, "ua(uxiiiiiuaua{sv})") >= 0 &&
         forEachElement(resources, "(uxiausauaua{sv})", [&] {
           std::string name;
           int widthMm = 0;
           int heightMm = 0;
           if (!readOutput(resources, name, widthMm, heightMm)) return false;
           for (auto& monitor : monitors) {
             if (monitor.connector != name) continue;
             monitor.widthMm = std::max(widthMm, 0);
             monitor.heightMm = std::max(heightMm, 0);
           }
           return true;
         });
}

std::vector<DisplayRecord> MutterDisplayState::table(const std::function<DisplayID(const MutterMonitor&)>& idOf,
                                                     bool poweredOn) const {
  std::vector<DisplayRecord> table;
  std::optional<std::size_t> primary;
  std::optional<std::size_t> atOrigin;
  for (const auto& logical : logicalMonitors) {
    const double scale = logical.scale > 0 ? logical.scale : 1;
    DisplayID first = kNoDisplay;
    for (const auto& connector : logical.connectors) {
      const auto monitor = std::find_if(monitors.begin(), monitors.end(),
                                        [&](const MutterMonitor& m) { return m.connector == connector; });
      if (monitor == monitors.end() || monitor->currentMode.width <= 0) continue;
      DisplayRecord d;
      d.id = idOf(*monitor);
      d.name = monitor->connector;
      d.modePixels = monitor->currentMode;
      // In the logical layout positions are points and a monitor covers its pixels / scale. In
      // the physical one the desktop is laid out in pixels whatever the scale (which then only
      // tells applications how large to draw): a point is a pixel there.
      d.scale = logicalLayout ? scale : 1;
      double width = d.modePixels.width / d.scale;
      double height = d.modePixels.height / d.scale;
      if (turnedSideways(logical.transform)) std::swap(width, height);
      d.frame = {static_cast<double>(logical.x), static_cast<double>(logical.y), width, height};
      d.physicalHeightMm = turnedSideways(logical.transform) ? monitor->widthMm : monitor->heightMm;
      d.visibleFrame = d.frame;
      d.active = poweredOn;
      d.builtIn = monitor->builtIn;
      d.mirrors = first;
      if (first == kNoDisplay) {
        first = d.id;
        if (logical.primary && !primary) primary = table.size();
        if (logical.x == 0 && logical.y == 0 && !atOrigin) atOrigin = table.size();
      }
      table.push_back(std::move(d));
    }
  }
  if (table.empty()) return table;
  const std::size_t main = primary.value_or(atOrigin.value_or(0));
  table[main].isMain = true;
  std::rotate(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(main),
              table.begin() + static_cast<std::ptrdiff_t>(main) + 1);
  return table;
}

}  // namespace tavrel
