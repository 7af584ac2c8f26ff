#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility/accessibility.h"
#include "platform/accessibility/linux/atspi_replies.h"

struct sd_bus;
struct sd_bus_message;

namespace tavrel {

// A connection to the desktop's accessibility bus (AT-SPI) and the calls the accessibility
// backend makes on it. Every call carries its own deadline: an application that does not
// answer within it fails the call with cannotComplete, and is then failed at once for a short
// while instead of being waited on again, so a hung application costs one deadline, not one
// per element. Safe from any thread (calls take turns on one connection).
class AtspiBus {
 public:
  // The bus address: $AT_SPI_BUS_ADDRESS, else the session bus's accessibility launcher when it
  // runs (it is not started for this).
  static std::optional<std::string> findAddress();
  // Null when the bus cannot be reached.
  static std::shared_ptr<AtspiBus> connect(const std::string& address);
  ~AtspiBus();
  AtspiBus(const AtspiBus&) = delete;
  AtspiBus& operator=(const AtspiBus&) = delete;

  // How long an application stays failed fast after it let a call time out.
  static constexpr double unresponsiveHold = 2.0;

  // The applications the registry knows, as their root objects.
  std::expected<std::vector<AtspiRef>, AXError> applications(double timeout);
  std::expected<std::vector<AtspiRef>, AXError> children(const AtspiRef& object, double timeout);
  std::expected<std::uint32_t, AXError> role(const AtspiRef& object, double timeout);
  std::expected<std::string, AXError> roleName(const AtspiRef& object, double timeout);
  // The state set as a mask of 1 << AtspiStateType.
  std::expected<std::uint64_t, AXError> states(const AtspiRef& object, double timeout);
  std::expected<std::vector<std::string>, AXError> interfaces(const AtspiRef& object, double timeout);
  std::expected<std::string, AXError> name(const AtspiRef& object, double timeout);
  // None when the object has no parent.
  std::expected<std::optional<AtspiRef>, AXError> parent(const AtspiRef& object, double timeout);
  std::expected<std::vector<AtspiAction>, AXError> actions(const AtspiRef& object, double timeout);
  AXError doAction(const AtspiRef& object, std::int32_t index, double timeout);
  // Descendants holding every state of `stateMask` whose role is one of `roles` (any role
  // when empty), in tree order, at most `count` (0: all).
  std::expected<std::vector<AtspiRef>, AXError> matches(const AtspiRef& object, std::uint64_t stateMask,
                                                        const std::vector<std::uint32_t>& roles, std::int32_t count,
                                                        double timeout);
  // The child at a point of the screen; none when the point is outside every child.
  std::expected<std::optional<AtspiRef>, AXError> accessibleAtPoint(const AtspiRef& object, std::int32_t x,
                                                                    std::int32_t y, double timeout);
  // x, y, width, height on the screen.
  std::expected<std::array<std::int32_t, 4>, AXError> extents(const AtspiRef& object, double timeout);
  std::expected<std::int32_t, AXError> caretOffset(const AtspiRef& object, double timeout);
  std::expected<std::int32_t, AXError> characterCount(const AtspiRef& object, double timeout);
  std::expected<std::string, AXError> text(const AtspiRef& object, std::int32_t end, double timeout);
  // The process behind an application's connection.
  std::optional<ProcessID> processID(const std::string& bus);

 private:
  using Append = std::function<int(sd_bus_message*)>;
  using Parse = std::function<int(sd_bus_message*)>;
  explicit AtspiBus(sd_bus* bus);
  AXError call(const std::string& destination, const std::string& path, const char* interface, const char* member,
               double timeout, const Append& append, const Parse& parse);
  std::expected<std::string, AXError> stringProperty(const AtspiRef& object, const char* interface,
                                                     const char* property, double timeout);
  std::expected<std::int32_t, AXError> intProperty(const AtspiRef& object, const char* interface,
                                                   const char* property, double timeout);
  bool isHeldLocked(const std::string& destination);

  std::mutex mutex_;
  sd_bus* bus_;
  // Applications that let a call time out, until when they are failed fast; a few at most.
  std::map<std::string, std::chrono::steady_clock::time_point> unresponsive_;
  std::map<std::string, ProcessID> processes_;
};

}  // namespace tavrel
