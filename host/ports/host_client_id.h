#pragma once

#include <cctype>
#include <cstddef>
#include <functional>
#include <string>

#include "base/uuid.h"

namespace tavrel {

// One connected client for its whole life: a reconnecting device is a new client with a new
// identifier.
struct HostClientID {
  Uuid uuid;

  // The client's tag in log lines and queue labels: the first 8 characters of the
  // identifier, lower case.
  std::string shortID() const {
    std::string text = uuid.uuidString().substr(0, 8);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  bool operator==(const HostClientID&) const = default;
  bool operator<(const HostClientID& other) const { return uuid < other.uuid; }
};

}  // namespace tavrel

template <>
struct std::hash<tavrel::HostClientID> {
  std::size_t operator()(const tavrel::HostClientID& id) const noexcept {
    std::size_t value = 0;
    for (auto byte : id.uuid.bytes) value = value * 131 + byte;
    return value;
  }
};
