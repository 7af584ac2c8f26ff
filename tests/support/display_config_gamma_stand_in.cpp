#include "tests/support/display_config_gamma_stand_in.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace tavrel::testing {

namespace {

constexpr const char* kStandInPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kStandInInterface = "org.gnome.Mutter.DisplayConfig";

int appendTable(sd_bus_message* reply, const DisplayConfigGammaStandIn::Table& table) {
  for (const auto* channel : {&table.red, &table.green, &table.blue}) {
    const int appended = sd_bus_message_append_array(reply, 'q', channel->data(), channel->size() * 2);
    if (appended < 0) return appended;
  }
  return 0;
}

std::vector<std::uint16_t> readTableChannel(sd_bus_message* call) {
  const void* data = nullptr;
  std::size_t bytes = 0;
  if (sd_bus_message_read_array(call, 'q', &data, &bytes) < 0) return {};
  std::vector<std::uint16_t> channel(bytes / 2);
  if (bytes > 0) std::memcpy(channel.data(), data, channel.size() * 2);
  return channel;
}

int sendReply(sd_bus_message* reply) {
  const int sent = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return sent;
}

}  // namespace

DisplayConfigGammaStandIn::Table DisplayConfigGammaStandIn::Table::linear(std::size_t size) {
  Table table;
  for (std::size_t i = 0; i < size; ++i) {
    const auto value = static_cast<std::uint16_t>(size > 1 ? i * 65535 / (size - 1) : 0);
    table.red.push_back(value);
    table.green.push_back(value);
    table.blue.push_back(value);
  }
  return table;
}

std::unique_ptr<DisplayConfigGammaStandIn> DisplayConfigGammaStandIn::start(const std::string& busAddress,
                                                                            std::vector<Crtc> crtcs) {
  auto bus = BusStandIn::connect(busAddress);
  if (!bus) return nullptr;
  auto state = std::make_shared<State>();
  state->reads.assign(crtcs.size(), 0);
  state->crtcs = std::move(crtcs);
  bus->addMethod(kStandInPath, kStandInInterface, "GetResources", [state](sd_bus_message* call) {
    const std::lock_guard lock(state->mutex);
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(call, &reply);
    sd_bus_message_append(reply, "u", state->serial);
    sd_bus_message_open_container(reply, 'a', "(uxiiiiiuaua{sv})");
    for (std::uint32_t i = 0; i < state->crtcs.size(); ++i) {
      const Crtc& crtc = state->crtcs[i];
      sd_bus_message_open_container(reply, 'r', "uxiiiiiuaua{sv}");
      sd_bus_message_append(reply, "uxiiiiiu", i, static_cast<std::int64_t>(crtc.kernelId), 0, 0,
                            crtc.lit ? 1920 : 0, crtc.lit ? 1080 : 0, crtc.lit ? 0 : -1, 0u);
      sd_bus_message_append(reply, "au", 1, 0u);
      sd_bus_message_append(reply, "a{sv}", 0);
      sd_bus_message_close_container(reply);
    }
    sd_bus_message_close_container(reply);
    sd_bus_message_open_container(reply, 'a', "(uxiausauaua{sv})");
    for (std::uint32_t i = 0; i < state->crtcs.size(); ++i) {
      const Crtc& crtc = state->crtcs[i];
      if (crtc.connector.empty()) continue;
      sd_bus_message_open_container(reply, 'r', "uxiausauaua{sv}");
      sd_bus_message_append(reply, "uxi", i, static_cast<std::int64_t>(100 + crtc.kernelId),
                            crtc.lit ? static_cast<std::int32_t>(i) : -1);
      sd_bus_message_append(reply, "au", 1, i);
      sd_bus_message_append(reply, "s", crtc.connector.c_str());
      sd_bus_message_append(reply, "au", 0);
      sd_bus_message_append(reply, "au", 0);
      sd_bus_message_append(reply, "a{sv}", 2, "vendor", "s", crtc.vendor.c_str(), "primary", "b", i == 0);
      sd_bus_message_close_container(reply);
    }
    sd_bus_message_close_container(reply);
    sd_bus_message_append(reply, "a(uxuudu)", 0);
    sd_bus_message_append(reply, "ii", 65535, 65535);
    return sendReply(reply);
  });
  // The compositor's own answers to a stale serial and to a CRTC it does not have.
  const auto lookUp = [state](sd_bus_message* call, std::uint32_t serial,
                              std::uint32_t index) -> std::optional<int> {
    if (serial != state->serial) {
      return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_ACCESS_DENIED,
                                        "The requested configuration is based on stale information");
    }
    if (index >= state->crtcs.size()) return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_INVALID_ARGS, "Invalid crtc id");
    return std::nullopt;
  };
  bus->addMethod(kStandInPath, kStandInInterface, "GetCrtcGamma", [state, lookUp](sd_bus_message* call) {
    std::uint32_t serial = 0;
    std::uint32_t index = 0;
    if (sd_bus_message_read(call, "uu", &serial, &index) < 0) return -EINVAL;
    const std::lock_guard lock(state->mutex);
    if (const auto refused = lookUp(call, serial, index)) return *refused;
    ++state->reads[index];
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(call, &reply);
    appendTable(reply, state->crtcs[index].table);
    return sendReply(reply);
  });
  bus->addMethod(kStandInPath, kStandInInterface, "SetCrtcGamma", [state, lookUp](sd_bus_message* call) {
    std::uint32_t serial = 0;
    std::uint32_t index = 0;
    if (sd_bus_message_read(call, "uu", &serial, &index) < 0) return -EINVAL;
    Table table;
    table.red = readTableChannel(call);
    table.green = readTableChannel(call);
    table.blue = readTableChannel(call);
    const std::lock_guard lock(state->mutex);
    if (const auto refused = lookUp(call, serial, index)) return *refused;
    if (table.red.size() != state->crtcs[index].table.red.size()) {
      return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_INVALID_ARGS, "Invalid gamma length");
    }
    state->crtcs[index].table = std::move(table);
    return sd_bus_reply_method_return(call, "");
  });
  if (!bus->own("org.gnome.Mutter.DisplayConfig")) return nullptr;
  return std::unique_ptr<DisplayConfigGammaStandIn>(new DisplayConfigGammaStandIn(std::move(bus), std::move(state)));
}

DisplayConfigGammaStandIn::Table DisplayConfigGammaStandIn::table(std::uint32_t kernelId) const {
  const std::lock_guard lock(state_->mutex);
  for (const auto& crtc : state_->crtcs) {
    if (crtc.kernelId == kernelId) return crtc.table;
  }
  return {};
}

void DisplayConfigGammaStandIn::setTable(std::uint32_t kernelId, Table table) {
  const std::lock_guard lock(state_->mutex);
  for (auto& crtc : state_->crtcs) {
    if (crtc.kernelId == kernelId) crtc.table = table;
  }
}

int DisplayConfigGammaStandIn::reads(std::uint32_t kernelId) const {
  const std::lock_guard lock(state_->mutex);
  for (std::size_t i = 0; i < state_->crtcs.size(); ++i) {
    if (state_->crtcs[i].kernelId == kernelId) return state_->reads[i];
  }
  return 0;
}

void DisplayConfigGammaStandIn::renumber() {
  const std::lock_guard lock(state_->mutex);
  ++state_->serial;
  std::reverse(state_->crtcs.begin(), state_->crtcs.end());
  std::reverse(state_->reads.begin(), state_->reads.end());
}

}  // namespace tavrel::testing
