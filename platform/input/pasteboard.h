#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// The machine's general clipboard, as the paste path writes it.
class Pasteboard {
 public:
  static constexpr std::string_view textType = "text/plain;charset=utf-8";
  static constexpr std::string_view pngType = "image/png";

  virtual ~Pasteboard() = default;
  // Grows by one with every change this process makes, and when another owner takes over.
  virtual std::int64_t changeCount() = 0;
  virtual void clearContents() = 0;
  virtual bool setString(std::string_view text) = 0;
  virtual bool setData(std::vector<std::uint8_t> data, std::string_view type) = 0;
};

}  // namespace tavrel
