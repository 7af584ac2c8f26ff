#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tavrel::testing {

// Writes a picture of 0xRRGGBB pixels, row by row, as an 8-bit RGB PNG; false when the file
// cannot be written. For the pictures tests leave beside their build for a person to look at.
bool writePng(const std::filesystem::path& file, int width, int height, const std::vector<std::uint32_t>& rgb);

}  // namespace tavrel::testing
