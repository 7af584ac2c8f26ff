#include "core/models/host_app_entry.h"

#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/design/tavrel_support.h"
#include "core/models/unicode_text.h"

namespace tavrel {
namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> pieces) {
  for (auto piece : pieces) {
    if (text.find(piece) != std::string_view::npos) return true;
  }
  return false;
}

// A number that is a whole value in [low, high], as the JSON coder reads an integer field.
std::optional<std::int64_t> wholeNumber(const nlohmann::json& value, std::int64_t low, std::int64_t high) {
  if (value.is_number_integer()) {
    const bool isUnsigned = value.is_number_unsigned();
    if (isUnsigned && value.get<std::uint64_t>() > static_cast<std::uint64_t>(high)) return std::nullopt;
    const auto n = isUnsigned ? static_cast<std::int64_t>(value.get<std::uint64_t>()) : value.get<std::int64_t>();
    if (n < low || n > high) return std::nullopt;
    return n;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!(d >= static_cast<double>(low) && d <= static_cast<double>(high)) || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// The firmware's product family ("MacBook Pro" on Apple hardware) stands for the product name
// the platform registry gives elsewhere; a lid switch stands for the clamshell state.
std::optional<std::string> firmwareProductName() {
  return TavrelSupport::readSystemText("/sys/class/dmi/id/product_family");
}

bool hasLidSwitch() {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/acpi/button/lid", error);
  return !error && entries != std::filesystem::directory_iterator();
}

}  // namespace

nlohmann::json HostAppEntry::toJSON() const {
  nlohmann::json object = {{"bundleID", bundleID}, {"name", name}};
  if (recencyRank) object["recencyRank"] = *recencyRank;
  return object;
}

std::optional<HostAppEntry> HostAppEntry::fromJSON(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto bundleID = object.find("bundleID");
  const auto name = object.find("name");
  if (bundleID == object.end() || !bundleID->is_string() || name == object.end() || !name->is_string()) {
    return std::nullopt;
  }
  HostAppEntry entry{bundleID->get<std::string>(), name->get<std::string>(), std::nullopt};
  if (const auto rank = object.find("recencyRank"); rank != object.end() && !rank->is_null()) {
    const auto value = wholeNumber(*rank, 0, 255);
    if (!value) return std::nullopt;
    entry.recencyRank = static_cast<std::uint8_t>(*value);
  }
  return entry;
}

std::string_view title(HostMacKind kind) {
  switch (kind) {
    case HostMacKind::macBook:
      return "MacBook";
    case HostMacKind::iMac:
      return "iMac";
    case HostMacKind::macMini:
      return "Mac mini";
    case HostMacKind::macStudio:
      return "Mac Studio";
    case HostMacKind::macPro:
      return "Mac Pro";
  }
  return {};
}

std::string_view symbolName(HostMacKind kind) {
  switch (kind) {
    case HostMacKind::macBook:
      return "macbook";
    case HostMacKind::iMac:
      return "desktopcomputer";
    case HostMacKind::macMini:
      return "macmini";
    case HostMacKind::macStudio:
      return "macstudio";
    case HostMacKind::macPro:
      return "macpro.gen3";
  }
  return {};
}

nlohmann::json toJSON(HostMacKind kind) { return rawValue(kind); }

std::optional<HostMacKind> hostMacKindFromJSON(const nlohmann::json& value) {
  const auto n = wholeNumber(value, 1, 5);
  if (!n) return std::nullopt;
  return static_cast<HostMacKind>(*n);
}

std::optional<HostMacKind> inferredHostMacKindFromName(std::string_view name) {
  const std::string text = lowercased(name);
  if (containsAny(text, {"macbook"})) return HostMacKind::macBook;
  if (containsAny(text, {"imac"})) return HostMacKind::iMac;
  if (containsAny(text, {"mac mini", "macmini"})) return HostMacKind::macMini;
  if (containsAny(text, {"mac studio", "macstudio"})) return HostMacKind::macStudio;
  if (containsAny(text, {"mac pro", "macpro"})) return HostMacKind::macPro;
  return std::nullopt;
}

std::optional<HostMacKind> inferredHostMacKindFromModelIdentifier(std::string_view modelIdentifier) {
  const std::string text = lowercased(modelIdentifier);
  if (text.starts_with("macbook")) return HostMacKind::macBook;
  if (text.starts_with("imac")) return HostMacKind::iMac;
  if (text.starts_with("macmini")) return HostMacKind::macMini;
  if (text.starts_with("macpro")) return HostMacKind::macPro;
  return std::nullopt;
}

std::optional<HostMacKind> resolvedHostMacKind(std::optional<std::string_view> productName,
                                               std::optional<std::string_view> modelIdentifier,
                                               std::string_view displayName, bool hasLid) {
  if (productName) {
    if (auto kind = inferredHostMacKindFromName(*productName)) return kind;
  }
  if (modelIdentifier) {
    if (auto kind = inferredHostMacKindFromModelIdentifier(*modelIdentifier)) return kind;
    if (hasLid) return HostMacKind::macBook;
  } else if (hasLid) {
    return HostMacKind::macBook;
  }
  return inferredHostMacKindFromName(displayName);
}

std::optional<HostMacKind> currentHostMacKind() {
  static const std::optional<HostMacKind> kind = [] {
    const std::optional<std::string> productName = firmwareProductName();
    const std::string modelIdentifier = TavrelSupport::machineModel();
    return resolvedHostMacKind(productName ? std::optional<std::string_view>(*productName) : std::nullopt,
                               std::string_view(modelIdentifier), "", hasLidSwitch());
  }();
  return kind;
}

std::string_view hostMacKindSymbolName(std::optional<HostMacKind> kind, std::string_view displayName) {
  if (!kind) kind = inferredHostMacKindFromName(displayName);
  return kind ? symbolName(*kind) : "desktopcomputer";
}

std::string_view title(HostMacKindSelection selection) {
  const auto kind = overrideKind(selection);
  return kind ? title(*kind) : "Automatic";
}

}  // namespace tavrel
