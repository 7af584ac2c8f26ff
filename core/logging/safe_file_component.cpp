#include "core/logging/safe_file_component.h"

#include "core/models/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tavrel {
namespace {

constexpr std::size_t kMaxCharacters = 40;

// Letters, marks and digits of every script: the general categories L*, M* and N*.
bool allowed(UChar32 c) {
  if (c == '-' || c == '_') return true;
  const std::uint32_t mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::string replaceDisallowed(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(label.data());
  const auto length = static_cast<std::int32_t>(label.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && allowed(c)) {
      out.append(label.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

std::string collapseAndTrim(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '_' && !out.empty() && out.back() == '_') continue;
    out.push_back(c);
  }
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

}  // namespace

std::string safeFileComponent(std::string_view label) {
  const std::string cleaned = collapseAndTrim(replaceDisallowed(label));
  if (cleaned.empty()) return "device";
  return cleaned.substr(0, firstCharactersBytes(cleaned, kMaxCharacters));
}

}  // namespace tavrel
