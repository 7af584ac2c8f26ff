#include "core/models/host_app_entry.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>

#include "core/models/json_coding.h"
#include "core/models/machine_model.h"
#include "core/models/unicode_text.h"
#include "platform/system/machine_facts.h"

namespace tavrel {

bool isAcceptableBundleID(std::string_view bundleID) {
  if (bundleID.empty() || bundleID.size() > 255) return false;
  if (bundleID.front() == '.' || bundleID.front() == '-') return false;
  return std::ranges::all_of(bundleID, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}
namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> pieces) {
  for (auto piece : pieces) {
    if (text.find(piece) != std::string_view::npos) return true;
  }
  return false;
}

// The firmware's product family ("MacBook Pro" on Apple hardware) stands for the product name
// the platform registry gives elsewhere; a lid switch stands for the clamshell state.
std::optional<std::string> firmwareProductName() { return systemText(MachineFacts::productFamilyText()); }

}  // namespace

std::expected<HostAppEntry, JsonDecodeError> JsonCoding<HostAppEntry>::decode(const nlohmann::json& value) {
  JsonFields fields(value);
  HostAppEntry entry{fields.required<std::string>("bundleID"), fields.required<std::string>("name"),
                     fields.optional<std::uint8_t>("recencyRank")};
  return fields.finish(std::move(entry));
}

nlohmann::ordered_json JsonCoding<HostAppEntry>::encode(const HostAppEntry& entry) {
  return JsonObjectWriter()
      .put("bundleID", entry.bundleID)
      .put("name", entry.name)
      .putIfPresent("recencyRank", entry.recencyRank)
      .take();
}

std::string_view title(HostMacKind kind) {
  switch (kind) {
    case HostMacKind::macBook:
      return "Laptop";
    case HostMacKind::iMac:
      return "All-in-One";
    case HostMacKind::macMini:
      return "Mini PC";
    case HostMacKind::macStudio:
      return "Desktop";
    case HostMacKind::macPro:
      return "Server";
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

std::optional<HostMacKind> inferredHostMacKindFromChassisType(std::string_view chassisType) {
  const std::string digits = trimmedWhitespace(chassisType);
  int number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // The SMBIOS chassis types by kind. Laptops: portable, laptop, notebook, hand held, sub
  // notebook, tablet, convertible, detachable. All-in-one. Mini PCs: lunch box, IoT gateway,
  // embedded PC, mini PC, stick PC. Desktops: desktop, low profile, pizza box, mini tower,
  // tower, space-saving, sealed-case PC. Servers: main server chassis, expansion, sub- and bus
  // expansion, peripheral and RAID chassis, rack mount, multi-system, compact PCI, advanced
  // TCA, blade, blade enclosure.
  using K = HostMacKind;
  constexpr std::pair<int, HostMacKind> kinds[] = {
      {8, K::macBook},    {9, K::macBook},    {10, K::macBook},   {11, K::macBook},   {14, K::macBook},
      {30, K::macBook},   {31, K::macBook},   {32, K::macBook},   {13, K::iMac},      {16, K::macMini},
      {33, K::macMini},   {34, K::macMini},   {35, K::macMini},   {36, K::macMini},   {3, K::macStudio},
      {4, K::macStudio},  {5, K::macStudio},  {6, K::macStudio},  {7, K::macStudio},  {15, K::macStudio},
      {24, K::macStudio}, {17, K::macPro},    {18, K::macPro},    {19, K::macPro},    {20, K::macPro},
      {21, K::macPro},    {22, K::macPro},    {23, K::macPro},    {25, K::macPro},    {26, K::macPro},
      {27, K::macPro},    {28, K::macPro},    {29, K::macPro},
  };
  const auto found = std::ranges::find(kinds, number, &std::pair<int, HostMacKind>::first);
  if (found == std::end(kinds)) return std::nullopt;
  return found->second;
}

std::optional<HostMacKind> resolvedHostMacKind(std::optional<std::string_view> productName,
                                               std::optional<std::string_view> modelIdentifier,
                                               std::optional<std::string_view> chassisType,
                                               std::string_view displayName, bool hasLid) {
  if (productName) {
    if (auto kind = inferredHostMacKindFromName(*productName)) return kind;
  }
  if (modelIdentifier) {
    if (auto kind = inferredHostMacKindFromModelIdentifier(*modelIdentifier)) return kind;
  }
  if (chassisType) {
    if (auto kind = inferredHostMacKindFromChassisType(*chassisType)) return kind;
  }
  if (hasLid) return HostMacKind::macBook;
  return inferredHostMacKindFromName(displayName);
}

std::optional<HostMacKind> currentHostMacKind() {
  static const std::optional<HostMacKind> kind = [] {
    const std::optional<std::string> productName = firmwareProductName();
    const std::string modelIdentifier = MachineModel::identifier();
    const std::optional<std::string> chassisType = MachineFacts::chassisTypeText();
    const auto view = [](const std::optional<std::string>& text) {
      return text ? std::optional<std::string_view>(*text) : std::nullopt;
    };
    return resolvedHostMacKind(view(productName), std::string_view(modelIdentifier), view(chassisType), "",
                               MachineFacts::hasLidSwitch());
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
