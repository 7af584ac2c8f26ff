#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/byte_buffer.h"
#include "base/uuid.h"
#include "core/models/wire_enum.h"

namespace tavrel {

// Value records stored as JSON (stored lists, manifests, the pairing code) share one coder:
// keys are the field names, an absent optional field has no key, dates are seconds since
// 2001-01-01 UTC, identifiers are their upper-case UUID text. Records are written in field
// order (ordered_json) and read by key, so readers never depend on the order.

struct JsonDecodeError {
  std::string description;
  bool operator==(const JsonDecodeError&) const = default;
};

struct JsonEncodeError {
  std::string description;
  bool operator==(const JsonEncodeError&) const = default;
};

// Specialise with
//   static std::expected<T, JsonDecodeError> decode(const nlohmann::json&);
//   static nlohmann::ordered_json encode(const T&);
template <class T>
struct JsonCoding;

template <class T>
concept JsonDecodable = requires(const nlohmann::json& value) {
  { JsonCoding<T>::decode(value) } -> std::same_as<std::expected<T, JsonDecodeError>>;
};

template <class T>
concept JsonEncodable = requires(const T& value) {
  { JsonCoding<T>::encode(value) } -> std::convertible_to<nlohmann::ordered_json>;
};

// An enumeration field whose stored raw value this build may not know: the lenient field
// reader gives such a value as absent instead of failing the whole record. Opt in by
// specialising the marker for a one-byte enumeration that has `fromRawValue`
// (stored_list_decoding.h marks the stored kinds).
template <class T>
inline constexpr bool decodesUnknownRawValueAsNil = false;

template <class T>
concept DecodesUnknownRawValueAsNil =
    decodesUnknownRawValueAsNil<T> && std::is_enum_v<T> && sizeof(T) == 1 && requires(std::uint8_t raw) {
      { fromRawValue<T>(raw) } -> std::same_as<std::optional<T>>;
    };

// Parses JSON text (strict: one value, UTF-8, nothing after it).
std::expected<nlohmann::json, JsonDecodeError> parseJson(std::string_view text);
inline std::expected<nlohmann::json, JsonDecodeError> parseJson(ByteView bytes) {
  return parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Compact JSON text. Fails for what JSON cannot hold: a non-finite number or text that is not
// UTF-8. With `escapeSlashes` every "/" is written as "\/".
std::expected<std::string, JsonEncodeError> encodeJson(const nlohmann::ordered_json& value,
                                                       bool escapeSlashes = false);

template <JsonEncodable T>
std::expected<std::string, JsonEncodeError> encodeJsonValue(const T& value, bool escapeSlashes = false) {
  return encodeJson(JsonCoding<T>::encode(value), escapeSlashes);
}

template <JsonDecodable T>
std::expected<T, JsonDecodeError> decodeJsonValue(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  return JsonCoding<T>::decode(*parsed);
}

namespace json_coding_detail {
std::string typeName(const nlohmann::json& value);
JsonDecodeError mismatch(std::string_view expected, const nlohmann::json& value);
// An integral JSON number (1 and 1.0 alike) within [minimum, maximum].
std::optional<std::int64_t> integerIn(const nlohmann::json& value, std::int64_t minimum, std::int64_t maximum);
std::optional<std::uint64_t> unsignedIn(const nlohmann::json& value, std::uint64_t maximum);
}  // namespace json_coding_detail

template <>
struct JsonCoding<bool> {
  static std::expected<bool, JsonDecodeError> decode(const nlohmann::json& value) {
    if (!value.is_boolean()) return std::unexpected(json_coding_detail::mismatch("a Boolean", value));
    return value.get<bool>();
  }
  static nlohmann::ordered_json encode(bool value) { return value; }
};

template <>
struct JsonCoding<std::string> {
  static std::expected<std::string, JsonDecodeError> decode(const nlohmann::json& value) {
    if (!value.is_string()) return std::unexpected(json_coding_detail::mismatch("a string", value));
    return value.get<std::string>();
  }
  static nlohmann::ordered_json encode(const std::string& value) { return value; }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct JsonCoding<T> {
  static std::expected<T, JsonDecodeError> decode(const nlohmann::json& value) {
    if constexpr (std::is_signed_v<T>) {
      if (auto n = json_coding_detail::integerIn(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) {
        return static_cast<T>(*n);
      }
    } else {
      if (auto n = json_coding_detail::unsignedIn(value, std::numeric_limits<T>::max())) return static_cast<T>(*n);
    }
    return std::unexpected(json_coding_detail::mismatch(
        "an integer from " + std::to_string(+std::numeric_limits<T>::min()) + " to " +
            std::to_string(+std::numeric_limits<T>::max()),
        value));
  }
  static nlohmann::ordered_json encode(T value) { return value; }
};

// Doubles (and dates, which are doubles of seconds since 2001). A whole number is written
// without a fraction, as the platform's coder does; any JSON number reads.
template <>
struct JsonCoding<double> {
  static std::expected<double, JsonDecodeError> decode(const nlohmann::json& value) {
    if (!value.is_number()) return std::unexpected(json_coding_detail::mismatch("a number", value));
    return value.get<double>();
  }
  static nlohmann::ordered_json encode(double value);
};

// Upper-case 36-character text; either case reads.
template <>
struct JsonCoding<Uuid> {
  static std::expected<Uuid, JsonDecodeError> decode(const nlohmann::json& value) {
    if (value.is_string()) {
      if (auto id = Uuid::parse(value.get_ref<const std::string&>())) return *id;
    }
    return std::unexpected(json_coding_detail::mismatch("a UUID string", value));
  }
  static nlohmann::ordered_json encode(const Uuid& value) { return value.uuidString(); }
};

// JSON null reads as absent.
template <JsonDecodable T>
struct JsonCoding<std::optional<T>> {
  static std::expected<std::optional<T>, JsonDecodeError> decode(const nlohmann::json& value) {
    if (value.is_null()) return std::optional<T>();
    auto inner = JsonCoding<T>::decode(value);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
  static nlohmann::ordered_json encode(const std::optional<T>& value) {
    if (!value) return nullptr;
    return JsonCoding<T>::encode(*value);
  }
};

// Strict: one element that does not read fails the list (see LossyDecodableArray for the
// lenient reader of stored lists).
template <JsonDecodable T>
struct JsonCoding<std::vector<T>> {
  static std::expected<std::vector<T>, JsonDecodeError> decode(const nlohmann::json& value) {
    if (!value.is_array()) return std::unexpected(json_coding_detail::mismatch("an array", value));
    std::vector<T> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto element = JsonCoding<T>::decode(value[i]);
      if (!element) {
        return std::unexpected(JsonDecodeError{"[" + std::to_string(i) + "]: " + element.error().description});
      }
      out.push_back(std::move(*element));
    }
    return out;
  }
  static nlohmann::ordered_json encode(const std::vector<T>& value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& element : value) out.push_back(JsonCoding<T>::encode(element));
    return out;
  }
};

// Reads one JSON object's fields, keeping the first failure, so a record reads as
//   JsonFields fields(value);
//   Record record{fields.required<std::string>("name"), fields.optional<double>("date")};
//   return fields.finish(std::move(record));
class JsonFields {
 public:
  explicit JsonFields(const nlohmann::json& value) : value_(value) {
    if (!value.is_object()) error_ = json_coding_detail::mismatch("an object", value);
  }
  // The reader keeps a reference: it must not outlive the value.
  explicit JsonFields(nlohmann::json&&) = delete;

  template <JsonDecodable T>
  T required(std::string_view key) {
    const nlohmann::json* field = find(key);
    if (!field) {
      fail(key, "is missing");
      return T{};
    }
    return take<T>(key, JsonCoding<T>::decode(*field)).value_or(T{});
  }

  // An absent key or JSON null gives absent.
  template <JsonDecodable T>
  std::optional<T> optional(std::string_view key) {
    const nlohmann::json* field = find(key);
    if (!field || field->is_null()) return std::nullopt;
    return take<T>(key, JsonCoding<T>::decode(*field));
  }

  // The lenient field reader: as `optional`, and a byte that names no case also gives absent.
  // A value that is no byte at all still fails the record.
  template <DecodesUnknownRawValueAsNil T>
  std::optional<T> decodeIfPresent(std::string_view key) {
    auto raw = optional<std::uint8_t>(key);
    if (!raw) return std::nullopt;
    return fromRawValue<T>(*raw);
  }

  const std::optional<JsonDecodeError>& error() const { return error_; }

  template <class R>
  std::expected<R, JsonDecodeError> finish(R&& record) const {
    if (error_) return std::unexpected(*error_);
    return std::forward<R>(record);
  }

 private:
  const nlohmann::json* find(std::string_view key) const {
    if (error_) return nullptr;
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }
  void fail(std::string_view key, std::string_view what) {
    if (!error_) error_ = JsonDecodeError{"\"" + std::string(key) + "\" " + std::string(what)};
  }
  template <class T>
  std::optional<T> take(std::string_view key, std::expected<T, JsonDecodeError> result) {
    if (result) return std::move(*result);
    fail(key, result.error().description);
    return std::nullopt;
  }

  const nlohmann::json& value_;
  std::optional<JsonDecodeError> error_;
};

// Writes a record's fields in order; an absent optional leaves its key out.
class JsonObjectWriter {
 public:
  template <JsonEncodable T>
  JsonObjectWriter& put(std::string_view key, const T& value) {
    object_[std::string(key)] = JsonCoding<T>::encode(value);
    return *this;
  }
  template <JsonEncodable T>
  JsonObjectWriter& putIfPresent(std::string_view key, const std::optional<T>& value) {
    if (value) put(key, *value);
    return *this;
  }
  template <class E>
    requires std::is_enum_v<E>
  JsonObjectWriter& putRawValueIfPresent(std::string_view key, const std::optional<E>& value) {
    if (value) object_[std::string(key)] = rawValue(*value);
    return *this;
  }
  nlohmann::ordered_json take() { return std::move(object_); }

 private:
  nlohmann::ordered_json object_ = nlohmann::ordered_json::object();
};

}  // namespace tavrel
