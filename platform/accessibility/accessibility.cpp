#include "platform/accessibility/accessibility.h"

namespace tavrel {

namespace {

template <class T>
std::optional<T> read(Accessibility& ax, const AXElement& element, std::string_view attribute) {
  if (!element) return std::nullopt;
  auto value = ax.copyAttribute(element, attribute);
  if (!value) return std::nullopt;
  if (const T* typed = std::get_if<T>(&*value)) return *typed;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> axString(Accessibility& ax, const AXElement& element, std::string_view attribute) {
  return read<std::string>(ax, element, attribute);
}

std::optional<bool> axBool(Accessibility& ax, const AXElement& element, std::string_view attribute) {
  if (!element) return std::nullopt;
  auto value = ax.copyAttribute(element, attribute);
  if (!value) return std::nullopt;
  if (const bool* flag = std::get_if<bool>(&*value)) return *flag;
  if (const double* number = std::get_if<double>(&*value)) return *number != 0;
  return std::nullopt;
}

AXElement axElement(Accessibility& ax, const AXElement& element, std::string_view attribute) {
  return read<AXElement>(ax, element, attribute).value_or(nullptr);
}

std::vector<AXElement> axChildren(Accessibility& ax, const AXElement& element, std::string_view attribute) {
  return read<std::vector<AXElement>>(ax, element, attribute).value_or(std::vector<AXElement>{});
}

std::optional<AXPoint> axPoint(Accessibility& ax, const AXElement& element, std::string_view attribute) {
  return read<AXPoint>(ax, element, attribute);
}

std::optional<AXSize> axSize(Accessibility& ax, const AXElement& element, std::string_view attribute) {
  return read<AXSize>(ax, element, attribute);
}

}  // namespace tavrel
