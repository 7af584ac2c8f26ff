#include "core/models/client_capabilities.h"

#include <initializer_list>

#include "core/models/unicode_text.h"

namespace tavrel {
namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> pieces) {
  for (auto piece : pieces) {
    if (text.find(piece) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// The first hit wins, so "iPad Pro (Vision)" is a Vision Pro.
std::optional<ClientDeviceKind> inferredClientDeviceKind(std::string_view deviceName) {
  const std::string name = lowercased(deviceName);
  if (containsAny(name, {"vision"})) return ClientDeviceKind::visionPro;
  if (containsAny(name, {"ipad"})) return ClientDeviceKind::iPad;
  if (containsAny(name, {"iphone"})) return ClientDeviceKind::iPhone;
  if (containsAny(name, {"macbook", "imac", "mac mini", "mac studio", "mac pro", "macmini", "macstudio"})) {
    return ClientDeviceKind::mac;
  }
  return std::nullopt;
}

std::string_view clientDeviceSymbolName(std::optional<ClientDeviceKind> kind, std::string_view deviceName) {
  if (!kind) kind = inferredClientDeviceKind(deviceName);
  if (!kind) return "ipad.and.iphone";
  switch (*kind) {
    case ClientDeviceKind::iPhone:
      return "iphone";
    case ClientDeviceKind::iPad:
      return "ipad";
    case ClientDeviceKind::visionPro:
      return "visionpro";
    case ClientDeviceKind::mac:
      break;
  }
  const std::string name = lowercased(deviceName);
  if (containsAny(name, {"mac studio", "macstudio"})) return "macstudio";
  if (containsAny(name, {"mac mini", "macmini"})) return "macmini";
  if (containsAny(name, {"imac", "mac pro"})) return "desktopcomputer";
  return "macbook";
}

}  // namespace tavrel
