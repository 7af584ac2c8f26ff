#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrel {

// What Linux says about the machine: where its identifier is kept, what its firmware calls it,
// whether it has a lid.
struct MachineFacts {
  // The files that hold the machine's identifier, in the order to try them: systemd's, then
  // D-Bus's.
  static const std::vector<std::filesystem::path>& identifierFiles();

  // The firmware's model texts as stored, in the order to try them: the DMI table's product
  // name (PCs and Intel Macs), then the device tree's model (ARM boards without a DMI table).
  // Each is none when the firmware has no such entry.
  static std::vector<std::optional<std::string>> modelTexts();
  // The DMI table's product family ("MacBook Pro" on Apple hardware), as stored.
  static std::optional<std::string> productFamilyText();
  // The DMI table's chassis type, an SMBIOS number ("9" for a laptop, "3" for a desktop), as
  // stored; none on machines without a DMI table.
  static std::optional<std::string> chassisTypeText();
  // What the operating system says of itself in os-release (freedesktop.org's format).
  struct OsRelease {
    std::optional<std::string> prettyName;  // PRETTY_NAME, "Debian GNU/Linux 12 (bookworm)"
    std::optional<std::string> name;        // NAME, "Debian GNU/Linux"
    std::optional<std::string> version;     // VERSION, "12 (bookworm)"
    std::optional<std::string> versionID;   // VERSION_ID, "12"
    bool operator==(const OsRelease&) const = default;
  };
  // /etc/os-release, else /usr/lib/os-release; every field none when neither can be read.
  static OsRelease osRelease();
  // The one file; none when it cannot be read.
  static std::optional<OsRelease> osRelease(const std::filesystem::path& file);

  // True when the machine has a lid switch.
  static bool hasLidSwitch();

  // The head of a small one-value system file (at most 4096 bytes), cut at its first zero
  // byte; none when it cannot be read.
  static std::optional<std::string> readSystemFile(const std::filesystem::path& file);

  MachineFacts() = delete;
};

}  // namespace tavrel
