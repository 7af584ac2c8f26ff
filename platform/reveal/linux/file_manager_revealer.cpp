#include "platform/reveal/linux/file_manager_revealer.h"

#include <systemd/sd-bus.h>

#include "platform/dbus/bus_connection.h"
#include "platform/urlopen/url_opener.h"

namespace tavrel {

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

}  // namespace

bool FileManagerRevealer::showItems(const std::vector<std::filesystem::path>& files) const {
  sd_bus* bus = openBus(BusKind::session, options_.busAddress, options_.callTimeoutSeconds);
  if (!bus) return false;
  std::vector<std::string> uris;
  for (const auto& file : files) uris.push_back(fileURI(file));
  std::vector<char*> strv;
  for (auto& uri : uris) strv.push_back(uri.data());
  strv.push_back(nullptr);
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  bool shown = sd_bus_message_new_method_call(bus, &call, kFileManagerName, kFileManagerPath, kFileManagerName,
                                              "ShowItems") >= 0 &&
               sd_bus_message_append_strv(call, strv.data()) >= 0 &&
               // No start-up notification token: the host is not the program the user clicked.
               sd_bus_message_append(call, "s", "") >= 0;
  if (shown) shown = sd_bus_call(bus, call, 0, &error, &reply) >= 0;
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return shown;
}

std::expected<void, RevealError> FileManagerRevealer::reveal(const std::vector<std::filesystem::path>& files) {
  if (files.empty()) return {};
  if (showItems(files)) return {};
  if (options_.fallback && options_.fallback->open(fileURI(files.front().parent_path()))) return {};
  return std::unexpected(RevealError::unavailable);
}

}  // namespace tavrel
