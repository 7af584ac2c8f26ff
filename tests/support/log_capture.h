#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/tavrel_log_tee.h"

namespace tavrel::testing {

// The log lines emitted since the capture was made (from the process-wide ring).
class LogCapture {
 public:
  LogCapture() {
    auto lines = TavrelLogTee::read(0, -1e12).lines;
    mark_ = lines.empty() ? 0 : lines.back().seq;
  }

  // Lines starting with `prefix` (all of them by default).
  std::vector<std::string> lines(std::string_view prefix = "") const {
    std::vector<std::string> out;
    for (auto& line : TavrelLogTee::read(mark_, -1e12).lines) {
      if (line.text.starts_with(prefix)) out.push_back(std::move(line.text));
    }
    return out;
  }

  // Lines containing `fragment`.
  std::vector<std::string> matching(std::string_view fragment) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      if (line.find(fragment) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }

  std::size_t count(std::string_view fragment) const { return matching(fragment).size(); }
  bool contains(std::string_view fragment) const { return count(fragment) > 0; }
  // Every line, one per line, for a failure message.
  std::string text() const {
    std::string out;
    for (const auto& line : lines()) out += line + '\n';
    return out;
  }
  // Forgets what was captured so far.
  void clear() {
    auto all = TavrelLogTee::read(mark_, -1e12).lines;
    if (!all.empty()) mark_ = all.back().seq;
  }

 private:
  std::uint64_t mark_ = 0;
};

}  // namespace tavrel::testing
