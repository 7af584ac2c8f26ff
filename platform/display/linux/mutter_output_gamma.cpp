#include "platform/display/linux/mutter_output_gamma.h"

#include <systemd/sd-bus.h>

#include <cstring>

#include "platform/dbus/bus_connection.h"

namespace tavrel {

namespace {

constexpr const char* kGammaDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kGammaDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
// No screen has more; a reply listing more is not believed beyond them.
constexpr std::size_t kMaxGammaCrtcs = 64;
constexpr std::size_t kMaxGammaTable = 65536;

sd_bus_message* newGammaCall(sd_bus* bus, const char* member) {
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(bus, &call, kGammaDisplayConfig, kGammaDisplayConfigPath, kGammaDisplayConfig,
                                     member) < 0) {
    return nullptr;
  }
  // A compositor that is not running is not started for us.
  sd_bus_message_set_auto_start(call, 0);
  return call;
}

sd_bus_message* callGamma(sd_bus* bus, sd_bus_message* call) {
  if (!call) return nullptr;
  sd_bus_message* reply = nullptr;
  const int result = sd_bus_call(bus, call, 0, nullptr, &reply);
  sd_bus_message_unref(call);
  if (result < 0) {
    sd_bus_message_unref(reply);
    return nullptr;
  }
  return reply;
}

// The "vendor" of an output's properties; empty when it has none.
bool readVendor(sd_bus_message* message, std::string& vendor) {
  if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return false;
  for (;;) {
    const int entered = sd_bus_message_enter_container(message, 'e', "sv");
    if (entered < 0) return false;
    if (entered == 0) break;
    const char* key = nullptr;
    if (sd_bus_message_read(message, "s", &key) < 0) return false;
    const char* value = nullptr;
    if (key && std::strcmp(key, "vendor") == 0 && sd_bus_message_enter_container(message, 'v', "s") > 0) {
      if (sd_bus_message_read(message, "s", &value) < 0 || sd_bus_message_exit_container(message) < 0) return false;
      vendor = value ? value : "";
    } else if (sd_bus_message_skip(message, "v") < 0) {
      return false;
    }
    if (sd_bus_message_exit_container(message) < 0) return false;
  }
  return sd_bus_message_exit_container(message) >= 0;
}

struct GammaOutputEntry {
  std::int32_t crtcIndex = -1;
  std::string connector;
  std::string vendor;
};

bool readGammaOutputs(sd_bus_message* reply, std::vector<GammaOutputEntry>& outputs) {
  if (sd_bus_message_enter_container(reply, 'a', "(uxiausauaua{sv})") < 0) return false;
  for (;;) {
    const int entered = sd_bus_message_enter_container(reply, 'r', "uxiausauaua{sv}");
    if (entered < 0) return false;
    if (entered == 0) break;
    std::uint32_t id = 0;
    std::int64_t winsys = 0;
    GammaOutputEntry entry;
    const char* name = nullptr;
    if (sd_bus_message_read(reply, "uxi", &id, &winsys, &entry.crtcIndex) < 0 || sd_bus_message_skip(reply, "au") < 0 ||
        sd_bus_message_read(reply, "s", &name) < 0 || sd_bus_message_skip(reply, "auau") < 0 ||
        !readVendor(reply, entry.vendor) || sd_bus_message_exit_container(reply) < 0) {
      return false;
    }
    entry.connector = name ? name : "";
    if (outputs.size() < kMaxGammaCrtcs) outputs.push_back(std::move(entry));
  }
  return sd_bus_message_exit_container(reply) >= 0;
}

std::vector<std::uint16_t> readChannel(sd_bus_message* reply, bool& ok) {
  const void* data = nullptr;
  std::size_t bytes = 0;
  if (sd_bus_message_read_array(reply, 'q', &data, &bytes) < 0 || bytes / 2 > kMaxGammaTable) {
    ok = false;
    return {};
  }
  std::vector<std::uint16_t> channel(bytes / 2);
  if (bytes > 0) std::memcpy(channel.data(), data, channel.size() * 2);
  return channel;
}

}  // namespace

std::unique_ptr<MutterOutputGamma> MutterOutputGamma::open(std::shared_ptr<const DisplayRegistry> displays,
                                                           const std::string& busAddress) {
  sd_bus* bus = openBus(BusKind::session, busAddress);
  if (!bus) return nullptr;
  std::unique_ptr<MutterOutputGamma> gamma(new MutterOutputGamma(std::move(displays), bus));
  if (!gamma->resources()) return nullptr;
  return gamma;
}

MutterOutputGamma::MutterOutputGamma(std::shared_ptr<const DisplayRegistry> displays, sd_bus* bus)
    : displays_(std::move(displays)), bus_(bus) {}

MutterOutputGamma::~MutterOutputGamma() { sd_bus_flush_close_unref(bus_); }

std::optional<MutterOutputGamma::Resources> MutterOutputGamma::resources() {
  sd_bus_message* reply = callGamma(bus_, newGammaCall(bus_, "GetResources"));
  if (!reply) return std::nullopt;
  Resources resources;
  bool ok = sd_bus_message_read(reply, "u", &resources.serial) > 0 &&
            sd_bus_message_enter_container(reply, 'a', "(uxiiiiiuaua{sv})") >= 0;
  while (ok) {
    const int entered = sd_bus_message_enter_container(reply, 'r', "uxiiiiiuaua{sv}");
    if (entered <= 0) {
      ok = entered == 0;
      break;
    }
    std::uint32_t index = 0;
    std::int64_t winsys = 0;
    std::int32_t x = 0, y = 0, width = 0, height = 0, mode = -1;
    std::uint32_t transform = 0;
    ok = sd_bus_message_read(reply, "uxiiiiiu", &index, &winsys, &x, &y, &width, &height, &mode, &transform) > 0 &&
         sd_bus_message_skip(reply, "aua{sv}") >= 0 && sd_bus_message_exit_container(reply) >= 0;
    if (ok && resources.crtcs.size() < kMaxGammaCrtcs && winsys > 0 && winsys <= UINT32_MAX) {
      resources.crtcs.push_back({index, static_cast<std::uint32_t>(winsys), mode >= 0, false, {}});
    }
  }
  std::vector<GammaOutputEntry> outputs;
  ok = ok && sd_bus_message_exit_container(reply) >= 0 && readGammaOutputs(reply, outputs);
  sd_bus_message_unref(reply);
  if (!ok) return std::nullopt;
  // Each CRTC's first output names it; any output of a made-up monitor spares it.
  for (const auto& output : outputs) {
    for (auto& crtc : resources.crtcs) {
      if (output.crtcIndex < 0 || crtc.index != static_cast<std::uint32_t>(output.crtcIndex)) continue;
      if (crtc.connector.empty()) crtc.connector = output.connector;
      if (output.vendor == nestedMonitorVendor) crtc.nested = true;
    }
  }
  return resources;
}

std::optional<GammaRamp> MutterOutputGamma::readRamp(std::uint32_t serial, std::uint32_t index) {
  sd_bus_message* call = newGammaCall(bus_, "GetCrtcGamma");
  if (call && sd_bus_message_append(call, "uu", serial, index) < 0) {
    sd_bus_message_unref(call);
    return std::nullopt;
  }
  sd_bus_message* reply = callGamma(bus_, call);
  if (!reply) return std::nullopt;
  bool ok = true;
  GammaRamp ramp;
  ramp.red = readChannel(reply, ok);
  ramp.green = readChannel(reply, ok);
  ramp.blue = readChannel(reply, ok);
  sd_bus_message_unref(reply);
  if (!ok || ramp.red.empty() || ramp.green.size() != ramp.red.size() || ramp.blue.size() != ramp.red.size()) {
    return std::nullopt;
  }
  return ramp;
}

std::vector<GammaOutput> MutterOutputGamma::outputs() {
  std::vector<GammaOutput> lit;
  const auto now = resources();
  if (!now) return lit;
  const auto records = displays_ ? displays_->displays() : std::vector<DisplayRecord>{};
  for (const auto& crtc : now->crtcs) {
    if (!crtc.lit || crtc.nested) continue;
    auto ramp = readRamp(now->serial, crtc.index);
    if (!ramp) continue;
    sizes_[crtc.kernelId] = ramp->size();
    DisplayID display = kNoDisplay;
    for (const auto& record : records) {
      if (!crtc.connector.empty() && record.name == crtc.connector) display = record.id;
    }
    lit.push_back({crtc.kernelId, display, std::move(*ramp)});
  }
  return lit;
}

bool MutterOutputGamma::setRamp(std::uint32_t crtc, const GammaRamp& ramp) {
  if (ramp.size() == 0 || ramp.green.size() != ramp.size() || ramp.blue.size() != ramp.size()) return false;
  const auto now = resources();
  if (!now) return false;
  const auto found = std::find_if(now->crtcs.begin(), now->crtcs.end(),
                                  [&](const Crtc& candidate) { return candidate.kernelId == crtc; });
  if (found == now->crtcs.end() || !found->lit || found->nested) return false;
  auto size = sizes_.find(crtc);
  if (size == sizes_.end()) {
    const auto current = readRamp(now->serial, found->index);
    if (!current) return false;
    size = sizes_.emplace(crtc, current->size()).first;
  }
  if (size->second != ramp.size()) return false;
  sd_bus_message* call = newGammaCall(bus_, "SetCrtcGamma");
  if (!call) return false;
  const std::size_t bytes = ramp.size() * sizeof(std::uint16_t);
  if (sd_bus_message_append(call, "uu", now->serial, found->index) < 0 ||
      sd_bus_message_append_array(call, 'q', ramp.red.data(), bytes) < 0 ||
      sd_bus_message_append_array(call, 'q', ramp.green.data(), bytes) < 0 ||
      sd_bus_message_append_array(call, 'q', ramp.blue.data(), bytes) < 0) {
    sd_bus_message_unref(call);
    return false;
  }
  sd_bus_message* reply = callGamma(bus_, call);
  if (!reply) return false;
  sd_bus_message_unref(reply);
  return true;
}

}  // namespace tavrel
