#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/byte_buffer.h"
#include "core/models/client_capabilities.h"
#include "core/models/host_app_entry.h"
#include "core/models/json_coding.h"
#include "platform/storage/user_defaults.h"

namespace tavrel {

// Stored kinds a newer build may extend: an unknown stored byte reads as no kind.
template <>
inline constexpr bool decodesUnknownRawValueAsNil<HostMacKind> = true;
template <>
inline constexpr bool decodesUnknownRawValueAsNil<ClientDeviceKind> = true;

// A JSON array read element by element: elements that do not read are counted and skipped,
// so one record written differently by another build does not lose the rest.
template <JsonDecodable Element>
struct LossyDecodableArray {
  std::vector<Element> elements;
  std::int64_t skippedCount = 0;

  // Fails only when the value is not an array.
  static std::expected<LossyDecodableArray, JsonDecodeError> decode(const nlohmann::json& value) {
    if (!value.is_array()) return std::unexpected(json_coding_detail::mismatch("an array", value));
    LossyDecodableArray out;
    out.elements.reserve(value.size());
    for (const auto& element : value) {
      auto read = JsonCoding<Element>::decode(element);
      if (read) {
        out.elements.push_back(std::move(*read));
      } else {
        ++out.skippedCount;
      }
    }
    return out;
  }

  bool operator==(const LossyDecodableArray&) const = default;
};

// Reads lists kept as JSON data in user defaults. Whatever cannot be read is never thrown
// away: the stored bytes are copied once, unchanged, under "<key>.unreadable" and a log line
// says why. The first copy is kept for good; later failures never overwrite it.
struct StoredListDecoding {
  static std::string unreadableKey(std::string_view key);

  // The readable elements in stored order; never fails. The value under `key` itself is
  // left as it is.
  template <JsonDecodable Element>
  static std::vector<Element> decode(ByteView data, std::string_view key, UserDefaults& defaults) {
    auto parsed = parseJson(data);
    if (!parsed) {
      keepAside(data, key, defaults, parsed.error().description);
      return {};
    }
    auto list = LossyDecodableArray<Element>::decode(*parsed);
    if (!list) {
      keepAside(data, key, defaults, list.error().description);
      return {};
    }
    if (list->skippedCount > 0) {
      const auto total = list->skippedCount + static_cast<std::int64_t>(list->elements.size());
      keepAside(data, key, defaults,
                std::to_string(list->skippedCount) + " of " + std::to_string(total) + " records unreadable");
    }
    return std::move(list->elements);
  }

  static void keepAside(ByteView data, std::string_view key, UserDefaults& defaults, std::string_view reason);

  StoredListDecoding() = delete;
};

}  // namespace tavrel
