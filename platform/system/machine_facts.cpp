#include "platform/system/machine_facts.h"

#include <fstream>
#include <system_error>

#include "platform/net/host_names.h"

namespace tavrel {
namespace {

// Firmware tables are a few dozen bytes; anything longer is not a one-value file.
constexpr std::streamsize kSystemFileLimit = 4096;

}  // namespace

const std::vector<std::filesystem::path>& MachineFacts::identifierFiles() {
  static const std::vector<std::filesystem::path> files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return files;
}

std::vector<std::optional<std::string>> MachineFacts::modelTexts() {
  return {readSystemFile("/sys/class/dmi/id/product_name"), readSystemFile("/sys/firmware/devicetree/base/model")};
}

std::optional<std::string> MachineFacts::productFamilyText() {
  return readSystemFile("/sys/class/dmi/id/product_family");
}

std::optional<std::string> MachineFacts::chassisTypeText() { return readSystemFile("/sys/class/dmi/id/chassis_type"); }

std::optional<MachineFacts::OsRelease> MachineFacts::osRelease(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // The file is a handful of lines; a bound keeps a strange one from being read whole.
  std::string chunk(65536, '\0');
  in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  chunk.resize(static_cast<std::size_t>(in.gcount()));
  // os-release has the shell-style assignments of machine-info.
  return OsRelease{machineInfoValue(chunk, "PRETTY_NAME"), machineInfoValue(chunk, "NAME"),
                   machineInfoValue(chunk, "VERSION"), machineInfoValue(chunk, "VERSION_ID")};
}

MachineFacts::OsRelease MachineFacts::osRelease() {
  if (auto release = osRelease("/etc/os-release")) return *release;
  return osRelease("/usr/lib/os-release").value_or(OsRelease{});
}

bool MachineFacts::hasLidSwitch() {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/acpi/button/lid", error);
  return !error && entries != std::filesystem::directory_iterator();
}

std::optional<std::string> MachineFacts::readSystemFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string raw(kSystemFileLimit, '\0');
  in.read(raw.data(), kSystemFileLimit);
  raw.resize(static_cast<std::size_t>(in.gcount()));
  if (const auto zero = raw.find('\0'); zero != std::string::npos) raw.resize(zero);
  return raw;
}

}  // namespace tavrel
