#include "core/models/json_coding.h"

#include <cmath>

namespace tavrel {
namespace {

// Below 2^53 every whole double is exact as an integer.
constexpr double kExactIntegerLimit = 9007199254740992.0;

bool allFinite(const nlohmann::ordered_json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (!allFinite(element)) return false;
    }
  }
  return true;
}

}  // namespace

namespace json_coding_detail {

std::string typeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a Boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "the number " + value.dump();
    default: return "an unknown value";
  }
}

JsonDecodeError mismatch(std::string_view expected, const nlohmann::json& value) {
  return JsonDecodeError{"expected " + std::string(expected) + " but found " + typeName(value)};
}

std::optional<std::int64_t> integerIn(const nlohmann::json& value, std::int64_t minimum, std::int64_t maximum) {
  std::int64_t n = 0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(maximum)) return std::nullopt;
    n = static_cast<std::int64_t>(u);
  } else if (value.is_number_integer()) {
    n = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!(std::fabs(d) < kExactIntegerLimit) || std::trunc(d) != d) return std::nullopt;
    n = static_cast<std::int64_t>(d);
  } else {
    return std::nullopt;
  }
  if (n < minimum || n > maximum) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> unsignedIn(const nlohmann::json& value, std::uint64_t maximum) {
  std::uint64_t n = 0;
  if (value.is_number_unsigned()) {
    n = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto s = value.get<std::int64_t>();
    if (s < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(s);
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!(d >= 0 && d < kExactIntegerLimit) || std::trunc(d) != d) return std::nullopt;
    n = static_cast<std::uint64_t>(d);
  } else {
    return std::nullopt;
  }
  if (n > maximum) return std::nullopt;
  return n;
}

}  // namespace json_coding_detail

nlohmann::ordered_json JsonCoding<double>::encode(double value) {
  if (std::isfinite(value) && std::fabs(value) < kExactIntegerLimit && std::trunc(value) == value) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

std::expected<nlohmann::json, JsonDecodeError> parseJson(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& error) {
    return std::unexpected(JsonDecodeError{"the data is not valid JSON (at byte " + std::to_string(error.byte) + ")"});
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(JsonDecodeError{"the data is not valid JSON"});
  }
}

std::expected<std::string, JsonEncodeError> encodeJson(const nlohmann::ordered_json& value, bool escapeSlashes) {
  if (!allFinite(value)) return std::unexpected(JsonEncodeError{"a number is not finite"});
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(JsonEncodeError{"a text is not valid UTF-8"});
  }
  if (!escapeSlashes) return text;
  // Outside strings JSON text holds no "/", so every one found belongs to a string.
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '/') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

}  // namespace tavrel
