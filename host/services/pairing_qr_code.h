#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace tavrel {

// The pairing code text as a QR symbol: a square of modules, row by row, without the quiet
// zone around it (drawers add their own margin). Pure.
struct PairingQRCode {
  enum class Correction : std::uint8_t { low, medium };
  enum class Error : std::uint8_t { emptyText, encoderRefused };

  int width = 0;
  // width * width entries, 1 for a dark module.
  std::vector<std::uint8_t> modules;

  static std::expected<PairingQRCode, Error> encode(std::string_view text, Correction correction);
  bool dark(int x, int y) const {
    return x >= 0 && y >= 0 && x < width && y < width && modules[static_cast<std::size_t>(y * width + x)] != 0;
  }
  bool operator==(const PairingQRCode&) const = default;
};

}  // namespace tavrel
