#include "core/design/tavrel_support.h"

#include <fstream>
#include <iterator>

#include "core/models/unicode_text.h"

namespace tavrel {
namespace {

// Firmware tables are a few dozen bytes; anything longer is not a model name.
constexpr std::streamsize maxSystemTextBytes = 4096;

}  // namespace

std::string TavrelSupport::machineModel() {
  return readSystemText("/sys/class/dmi/id/product_name").value_or("Mac");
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
