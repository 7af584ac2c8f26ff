#pragma once

#include <filesystem>
#include <string>

namespace tavrel::testing {

// The text of the QR code in the PNG at `png`, read by zbarimg (from zbar-tools) as raw bytes;
// empty when it finds none.
std::string readQRCode(const std::filesystem::path& png);

}  // namespace tavrel::testing
