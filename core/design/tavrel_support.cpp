#include "core/design/tavrel_support.h"

#include <fstream>
#include <iterator>

#include "core/models/unicode_text.h"

namespace tavrel {
namespace {

// Firmware tables are a few dozen bytes; anything longer is not a model name.
constexpr std::streamsize maxSystemTextBytes = 4096;

}  // namespace

// PCs and Intel Macs name their model in the firmware's DMI table; boards without one (ARM
// machines booted from a device tree) name it there.
std::string TavrelSupport::machineModel() {
  if (auto model = readSystemText("/sys/class/dmi/id/product_name")) return *model;
  return readSystemText("/sys/firmware/devicetree/base/model").value_or("Mac");
}

std::optional<std::string> TavrelSupport::readSystemText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string raw(maxSystemTextBytes, '\0');
  in.read(raw.data(), maxSystemTextBytes);
  raw.resize(static_cast<std::size_t>(in.gcount()));
  if (const auto zero = raw.find('\0'); zero != std::string::npos) raw.resize(zero);
  std::string text = trimmedWhitespace(validUTF8(raw));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace tavrel
