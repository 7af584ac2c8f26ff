#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/input/pasteboard.h"

namespace tavrel {

// An in-process clipboard: holds one item per type until cleared.
class SimPasteboard final : public Pasteboard {
 public:
  using Items = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

  std::int64_t changeCount() override;
  void clearContents() override;
  bool setString(std::string_view text) override;
  bool setData(std::vector<std::uint8_t> data, std::string_view type) override;
  std::optional<std::string> readString() override { return string(); }
  std::vector<std::string> types() override;
  std::vector<std::filesystem::path> readFileURLs() override;

  // Test controls and reads.
  void setWritable(bool writable);
  // Another program copies: the items replace everything, and the change count moves.
  void copyFromAnotherProgram(Items items);
  std::optional<std::vector<std::uint8_t>> data(std::string_view type) const;
  std::optional<std::string> string() const;

 private:
  mutable std::mutex mutex_;
  std::int64_t changeCount_ = 0;
  bool writable_ = true;
  Items items_;
};

}  // namespace tavrel
