#include "platform/net/host_names.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "platform/dbus/bus_connection.h"

namespace tavrel {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Undoes the quoting that systemd's env-file writer applies.
std::string unquoted(std::string_view value) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        out += c;
      }
    } else if (c == '\\' && i + 1 < value.size()) {
      out += value[++i];
    } else if (quote == '"' && c == '"') {
      quote = 0;
    } else if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> machineInfoValue(std::string_view content, std::string_view key) {
  std::optional<std::string> found;
  while (!content.empty()) {
    const auto end = content.find('\n');
    std::string_view line = trimmed(content.substr(0, end));
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || trimmed(line.substr(0, equals)) != key) continue;
    // A later assignment wins, as it does when a shell sources the file.
    found = unquoted(trimmed(line.substr(equals + 1)));
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

std::optional<std::string> prettyHostName(const std::filesystem::path& machineInfo) {
  std::ifstream in(machineInfo);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return machineInfoValue(content.str(), "PRETTY_HOSTNAME");
}

std::optional<std::string> hostnamedPrettyHostName(const std::string& busAddress) {
  sd_bus* bus = openBus(BusKind::system, busAddress, 1.0);
  if (!bus) return std::nullopt;
  auto name = readStringProperty(bus, "org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                 "org.freedesktop.hostname1", "PrettyHostname");
  sd_bus_flush_close_unref(bus);
  if (name && name->empty()) return std::nullopt;
  return name;
}

std::optional<std::string> systemHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

}  // namespace tavrel
