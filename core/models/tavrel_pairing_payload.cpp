#include "core/models/tavrel_pairing_payload.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/models/json_coding.h"

namespace tavrel {
namespace {

bool isWhitespaceOrNewline(UChar32 c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  const auto type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// The text without white space and line ends at either end; nothing when it is not UTF-8.
std::optional<std::string_view> trimmedUTF8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = -1;
  std::int32_t end = 0;
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return std::nullopt;
    if (isWhitespaceOrNewline(c)) continue;
    if (start < 0) start = at;
    end = i;
  }
  if (start < 0) return std::string_view();
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

template <>
struct JsonCoding<TavrelPairingPayload> {
  static std::expected<TavrelPairingPayload, JsonDecodeError> decode(const nlohmann::json& value) {
    JsonFields fields(value);
    TavrelPairingPayload payload{fields.required<std::int64_t>("v"), fields.required<std::string>("ticket"),
                                 fields.required<std::string>("enrollSecret"),
                                 fields.required<std::string>("displayName")};
    return fields.finish(std::move(payload));
  }
  static nlohmann::ordered_json encode(const TavrelPairingPayload& payload) {
    return JsonObjectWriter()
        .put("v", payload.v)
        .put("ticket", payload.ticket)
        .put("enrollSecret", payload.enrollSecret)
        .put("displayName", payload.displayName)
        .take();
  }
};

std::string_view errorDescription(TavrelPairingPayloadError error) {
  switch (error) {
    case TavrelPairingPayloadError::invalid:
      return "That pairing code isn\u2019t valid. On your computer, choose Add a Device and try again.";
    case TavrelPairingPayloadError::legacyTicket:
      return "That pairing code has expired. On your computer, choose Add a Device to get a new one.";
    case TavrelPairingPayloadError::encodeFailed: return "Could not build pairing code.";
  }
  return {};
}

std::expected<std::string, TavrelPairingPayloadError> TavrelPairingPayload::encodeString() const {
  auto text = encodeJsonValue(*this, /*escapeSlashes=*/true);
  if (!text) return std::unexpected(TavrelPairingPayloadError::encodeFailed);
  return std::move(*text);
}

std::expected<TavrelPairingPayload, TavrelPairingPayloadError> TavrelPairingPayload::parse(std::string_view text) {
  const auto trimmed = trimmedUTF8(text);
  if (!trimmed) return std::unexpected(TavrelPairingPayloadError::invalid);
  auto payload = decodeJsonValue<TavrelPairingPayload>(*trimmed);
  if (!payload) {
    return std::unexpected(trimmed->starts_with('{') ? TavrelPairingPayloadError::legacyTicket
                                                     : TavrelPairingPayloadError::invalid);
  }
  if (payload->v <= 0 || payload->ticket.empty() || payload->enrollSecret.empty()) {
    return std::unexpected(TavrelPairingPayloadError::invalid);
  }
  return std::move(*payload);
}

}  // namespace tavrel
