#include "core/protocol/machine_fingerprint.h"

#include <fstream>

#include "base/crypto/sha256.h"
#include "core/protocol/link_labels.h"
#include "platform/system/machine_facts.h"

namespace tavrel {
namespace {

// A machine-id is 32 hexadecimal characters and a line end; anything far longer is not one.
constexpr std::size_t kReadLimit = 4096;

std::optional<std::string> readIdentifier(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kReadLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

const std::vector<std::filesystem::path>& MachineFingerprint::defaultIdentitySources() {
  return MachineFacts::identifierFiles();
}

std::optional<std::string> MachineFingerprint::current() {
  // Computed once, also when several threads ask first at the same time.
  static const std::optional<std::string> value = compute(defaultIdentitySources());
  return value;
}

std::optional<std::string> MachineFingerprint::compute(const std::vector<std::filesystem::path>& sources) {
  for (const auto& source : sources) {
    auto identifier = readIdentifier(source);
    // An empty file, or the word systemd writes while the identifier is not yet set, names
    // no machine; the next source may.
    if (!identifier || identifier->empty() || *identifier == "uninitialized") continue;
    return fromHardwareID(*identifier);
  }
  return std::nullopt;
}

std::optional<std::string> MachineFingerprint::fromHardwareID(std::string_view hardwareID) {
  if (hardwareID.empty()) return std::nullopt;
  crypto::Sha256 hash;
  hash.update(asBytes(LinkLabels::machineFingerprint));
  hash.update(asBytes(hardwareID));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (std::uint8_t b : hash.finish()) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

}  // namespace tavrel
