#include "platform/input/sim/sim_pasteboard.h"

namespace tavrel {

std::int64_t SimPasteboard::changeCount() {
  std::lock_guard lock(mutex_);
  return changeCount_;
}

void SimPasteboard::clearContents() {
  std::lock_guard lock(mutex_);
  items_.clear();
  ++changeCount_;
}

bool SimPasteboard::setString(std::string_view text) {
  return setData(std::vector<std::uint8_t>(text.begin(), text.end()), textType);
}

bool SimPasteboard::setData(std::vector<std::uint8_t> data, std::string_view type) {
  std::lock_guard lock(mutex_);
  if (!writable_) return false;
  items_.insert_or_assign(std::string(type), std::move(data));
  return true;
}

std::vector<std::string> SimPasteboard::types() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [type, bytes] : items_) out.push_back(type);
  return out;
}

std::vector<std::filesystem::path> SimPasteboard::readFileURLs() {
  const auto list = data(uriListType);
  if (!list) return {};
  return fileURLsFromURIList(std::string_view(reinterpret_cast<const char*>(list->data()), list->size()));
}

void SimPasteboard::copyFromAnotherProgram(Items items) {
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
  ++changeCount_;
}

void SimPasteboard::setWritable(bool writable) {
  std::lock_guard lock(mutex_);
  writable_ = writable;
}

std::optional<std::vector<std::uint8_t>> SimPasteboard::data(std::string_view type) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(type);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> SimPasteboard::string() const {
  auto bytes = data(textType);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace tavrel
