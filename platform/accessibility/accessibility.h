#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/executor.h"

namespace tavrel {

using ProcessID = std::int32_t;

// The outcome codes of accessibility calls. The numbers are the ones the log lines print
// ("AXError=%d"), so they stay fixed.
enum class AXError : std::int32_t {
  success = 0,
  failure = -25200,
  illegalArgument = -25201,
  invalidUIElement = -25202,
  cannotComplete = -25204,
  attributeUnsupported = -25205,
  actionUnsupported = -25206,
  notificationUnsupported = -25207,
  notImplemented = -25208,
  apiDisabled = -25211,
  noValue = -25212,
};

constexpr int axErrorCode(AXError error) { return static_cast<int>(error); }

// One element of the accessibility tree (an application, a window, a button, a text field).
// Backends subclass it; the host only passes elements back to the backend that made them.
class AXNode {
 public:
  virtual ~AXNode() = default;
};
using AXElement = std::shared_ptr<AXNode>;

struct AXPoint {
  double x = 0;
  double y = 0;
  bool operator==(const AXPoint&) const = default;
};

struct AXSize {
  double width = 0;
  double height = 0;
  bool operator==(const AXSize&) const = default;
};

struct AXRange {
  std::int64_t location = 0;
  std::int64_t length = 0;
  bool operator==(const AXRange&) const = default;
};

// An attribute's value. std::monostate is a value that reads as nil.
using AXValue = std::variant<std::monostate, bool, double, std::string, AXPoint, AXSize, AXRange, AXElement,
                             std::vector<AXElement>>;

// Delivers the notifications registered on it. Callbacks arrive on the executor named in
// schedule(), and only while scheduled.
class AXObserver {
 public:
  using Callback = std::function<void(const AXElement& element, const std::string& notification)>;
  virtual ~AXObserver() = default;
  virtual AXError addNotification(const AXElement& element, std::string_view notification) = 0;
  virtual AXError removeNotification(const AXElement& element, std::string_view notification) = 0;
  virtual void schedule(Executor& executor) = 0;
  virtual void unschedule() = 0;
};

// The desktop's accessibility interface: elements, attribute reads and writes, actions, hit
// testing and observers. Calls block on the application that owns the element for at most
// its messaging timeout, so they belong on a worker queue, never on the main actor. Safe
// from any thread.
class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether this process may use the interface at all.
  virtual bool isProcessTrusted() = 0;
  virtual AXElement systemWide() = 0;
  virtual AXElement application(ProcessID pid) = 0;
  // Bounds every later call on `element` (0: the backend's default).
  virtual void setMessagingTimeout(const AXElement& element, double seconds) = 0;

  virtual std::expected<AXValue, AXError> copyAttribute(const AXElement& element, std::string_view attribute) = 0;
  virtual std::expected<bool, AXError> isAttributeSettable(const AXElement& element, std::string_view attribute) = 0;
  virtual AXError setAttribute(const AXElement& element, std::string_view attribute, const AXValue& value) = 0;
  virtual AXError performAction(const AXElement& element, std::string_view action) = 0;
  // The element at a point of the global space (origin top left of the main display).
  virtual std::expected<AXElement, AXError> elementAtPosition(const AXElement& root, float x, float y) = 0;
  virtual std::expected<ProcessID, AXError> processID(const AXElement& element) = 0;
  virtual std::expected<std::shared_ptr<AXObserver>, AXError> createObserver(ProcessID pid,
                                                                             AXObserver::Callback callback) = 0;
};

// Typed reads: a failed read, or one of another type, is absent.
std::optional<std::string> axString(Accessibility& ax, const AXElement& element, std::string_view attribute);
// A number reads by its Boolean value.
std::optional<bool> axBool(Accessibility& ax, const AXElement& element, std::string_view attribute);
AXElement axElement(Accessibility& ax, const AXElement& element, std::string_view attribute);
std::vector<AXElement> axChildren(Accessibility& ax, const AXElement& element, std::string_view attribute);
std::optional<AXPoint> axPoint(Accessibility& ax, const AXElement& element, std::string_view attribute);
std::optional<AXSize> axSize(Accessibility& ax, const AXElement& element, std::string_view attribute);

enum class AccessibilityKind : std::uint8_t { simulated, x11 };

}  // namespace tavrel
