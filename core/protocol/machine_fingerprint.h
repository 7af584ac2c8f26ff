#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// A text naming the machine it runs on, so a client running on this very computer can be
// recognised and refused: SHA-256 of a fixed label and the machine's hardware identifier, as
// 64 lowercase hexadecimal characters. The identifier itself never leaves the machine.
//
// On Linux the hardware identifier is the machine-id file as read (without its line end);
// every program that compares fingerprints must read the same source.
struct MachineFingerprint {
  static const std::vector<std::filesystem::path>& defaultIdentitySources();  // systemd's machine-id, then D-Bus's

  // The fingerprint of this machine, computed once per process (also when there is none).
  static std::optional<std::string> current();

  // The fingerprint of the first source that holds an identifier; none when no source does.
  static std::optional<std::string> compute(const std::vector<std::filesystem::path>& sources);
  // The fingerprint of one identifier text, hashed exactly as given; none when it is empty.
  static std::optional<std::string> fromHardwareID(std::string_view hardwareID);

  MachineFingerprint() = delete;
};

}  // namespace tavrel
