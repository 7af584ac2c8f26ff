#include "platform/accessibility/linux/atspi_bus.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>

#include "platform/dbus/bus_connection.h"
#include "platform/system/environment.h"

namespace tavrel {

namespace {

constexpr const char* kAccessibleInterface = "org.a11y.atspi.Accessible";
// A text longer than this is read only up to it.
constexpr std::int32_t kMaxTextLength = 4096;

std::uint64_t timeoutMicros(double seconds) {
  if (seconds <= 0) seconds = 0.5;
  return static_cast<std::uint64_t>(seconds * 1e6);
}

AXError errorFor(int result, const sd_bus_error& error) {
  if (result == -ETIMEDOUT) return AXError::cannotComplete;
  const char* name = error.name ? error.name : "";
  for (const char* unsupported : {"org.freedesktop.DBus.Error.UnknownMethod", "org.freedesktop.DBus.Error.UnknownInterface",
                                  "org.freedesktop.DBus.Error.UnknownProperty", "org.freedesktop.DBus.Error.InvalidArgs",
                                  "org.freedesktop.DBus.Error.NotSupported"}) {
    if (std::strcmp(name, unsupported) == 0) return AXError::attributeUnsupported;
  }
  for (const char* gone : {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.UnknownObject",
                           "org.freedesktop.DBus.Error.NameHasNoOwner", "org.freedesktop.DBus.Error.Disconnected"}) {
    if (std::strcmp(name, gone) == 0) return AXError::invalidUIElement;
  }
  if (result == -ENOTCONN || result == -ECONNRESET) return AXError::invalidUIElement;
  return AXError::failure;
}

template <class T>
std::expected<T, AXError> atspiSettled(AXError error, T value) {
  if (error != AXError::success) return std::unexpected(error);
  return value;
}

}  // namespace

std::optional<std::string> AtspiBus::findAddress() {
  if (auto address = Environment::variable("AT_SPI_BUS_ADDRESS"); address && !address->empty()) return address;
  sd_bus* session = openBus(BusKind::session, Environment::variable("DBUS_SESSION_BUS_ADDRESS").value_or(""), 1.0);
  if (!session) return std::nullopt;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  const char* address = nullptr;
  std::optional<std::string> found;
  if (sd_bus_message_new_method_call(session, &call, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress") >=
      0) {
    // A launcher that is not running is not started for us: the desktop session runs it, and
    // one started from here would serve nobody's applications.
    sd_bus_message_set_auto_start(call, 0);
    if (sd_bus_call(session, call, 0, nullptr, &reply) >= 0 && sd_bus_message_read(reply, "s", &address) > 0 &&
        address && *address) {
      found = address;
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(session);
  return found;
}

std::shared_ptr<AtspiBus> AtspiBus::connect(const std::string& address) {
  if (address.empty()) return nullptr;
  sd_bus* bus = openBus(BusKind::session, address, 0.5);
  if (!bus) return nullptr;
  return std::shared_ptr<AtspiBus>(new AtspiBus(bus));
}

AtspiBus::AtspiBus(sd_bus* bus) : bus_(bus) {}

AtspiBus::~AtspiBus() { sd_bus_flush_close_unref(bus_); }

bool AtspiBus::isHeldLocked(const std::string& destination) {
  const auto held = unresponsive_.find(destination);
  if (held == unresponsive_.end()) return false;
  if (std::chrono::steady_clock::now() < held->second) return true;
  unresponsive_.erase(held);
  return false;
}

AXError AtspiBus::call(const std::string& destination, const std::string& path, const char* interface,
                       const char* member, double timeout, const Append& append, const Parse& parse) {
  const std::lock_guard lock(mutex_);
  if (isHeldLocked(destination)) return AXError::cannotComplete;
  sd_bus_message* request = nullptr;
  if (sd_bus_message_new_method_call(bus_, &request, destination.c_str(), path.c_str(), interface, member) < 0) {
    return AXError::illegalArgument;
  }
  if (append && append(request) < 0) {
    sd_bus_message_unref(request);
    return AXError::illegalArgument;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int result = sd_bus_call(bus_, request, timeoutMicros(timeout), &error, &reply);
  sd_bus_message_unref(request);
  AXError outcome = AXError::success;
  if (result < 0) {
    outcome = errorFor(result, error);
    if (result == -ETIMEDOUT) {
      if (unresponsive_.size() >= 64) unresponsive_.clear();
      unresponsive_[destination] =
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(unresponsiveHold));
    }
  } else if (parse && parse(reply) < 0) {
    outcome = AXError::failure;
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return outcome;
}

std::expected<std::vector<AtspiRef>, AXError> AtspiBus::applications(double timeout) {
  std::vector<AtspiRef> refs;
  const AXError error =
      call("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", kAccessibleInterface, "GetChildren", timeout,
           nullptr, [&](sd_bus_message* m) { return AtspiReplies::readRefs(m, refs); });
  return atspiSettled(error, std::move(refs));
}

std::expected<std::vector<AtspiRef>, AXError> AtspiBus::children(const AtspiRef& object, double timeout) {
  std::vector<AtspiRef> refs;
  const AXError error = call(object.bus, object.path, kAccessibleInterface, "GetChildren", timeout, nullptr,
                             [&](sd_bus_message* m) { return AtspiReplies::readRefs(m, refs); });
  return atspiSettled(error, std::move(refs));
}

std::expected<std::uint32_t, AXError> AtspiBus::role(const AtspiRef& object, double timeout) {
  std::uint32_t role = 0;
  const AXError error = call(object.bus, object.path, kAccessibleInterface, "GetRole", timeout, nullptr,
                             [&](sd_bus_message* m) { return sd_bus_message_read(m, "u", &role); });
  return atspiSettled(error, role);
}

std::expected<std::string, AXError> AtspiBus::roleName(const AtspiRef& object, double timeout) {
  std::string name;
  const AXError error = call(object.bus, object.path, kAccessibleInterface, "GetRoleName", timeout, nullptr,
                             [&](sd_bus_message* m) { return AtspiReplies::readString(m, name); });
  return atspiSettled(error, std::move(name));
}

std::expected<std::uint64_t, AXError> AtspiBus::states(const AtspiRef& object, double timeout) {
  std::uint64_t mask = 0;
  const AXError error = call(object.bus, object.path, kAccessibleInterface, "GetState", timeout, nullptr,
                             [&](sd_bus_message* m) { return AtspiReplies::readStates(m, mask); });
  return atspiSettled(error, mask);
}

std::expected<std::vector<std::string>, AXError> AtspiBus::interfaces(const AtspiRef& object, double timeout) {
  std::vector<std::string> names;
  const AXError error = call(object.bus, object.path, kAccessibleInterface, "GetInterfaces", timeout, nullptr,
                             [&](sd_bus_message* m) { return AtspiReplies::readStrings(m, names); });
  return atspiSettled(error, std::move(names));
}

std::expected<std::string, AXError> AtspiBus::stringProperty(const AtspiRef& object, const char* interface,
                                                             const char* property, double timeout) {
  std::string value;
  const AXError error = call(
      object.bus, object.path, "org.freedesktop.DBus.Properties", "Get", timeout,
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", interface, property); },
      [&](sd_bus_message* m) { return AtspiReplies::readVariantString(m, value); });
  return atspiSettled(error, std::move(value));
}

std::expected<std::int32_t, AXError> AtspiBus::intProperty(const AtspiRef& object, const char* interface,
                                                           const char* property, double timeout) {
  std::int32_t value = 0;
  const AXError error = call(
      object.bus, object.path, "org.freedesktop.DBus.Properties", "Get", timeout,
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", interface, property); },
      [&](sd_bus_message* m) { return AtspiReplies::readVariantInt(m, value); });
  return atspiSettled(error, value);
}

std::expected<std::string, AXError> AtspiBus::name(const AtspiRef& object, double timeout) {
  return stringProperty(object, kAccessibleInterface, "Name", timeout);
}

std::expected<std::optional<AtspiRef>, AXError> AtspiBus::parent(const AtspiRef& object, double timeout) {
  std::optional<AtspiRef> ref;
  const AXError error = call(
      object.bus, object.path, "org.freedesktop.DBus.Properties", "Get", timeout,
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kAccessibleInterface, "Parent"); },
      [&](sd_bus_message* m) { return AtspiReplies::readVariantRef(m, ref); });
  return atspiSettled(error, std::move(ref));
}

std::expected<std::vector<AtspiAction>, AXError> AtspiBus::actions(const AtspiRef& object, double timeout) {
  std::vector<AtspiAction> list;
  const AXError error =
      call(object.bus, object.path, "org.a11y.atspi.Action", "GetActions", timeout, nullptr, [&](sd_bus_message* m) { return AtspiReplies::readActions(m, list); });
  return atspiSettled(error, std::move(list));
}

AXError AtspiBus::doAction(const AtspiRef& object, std::int32_t index, double timeout) {
  int done = 0;
  const AXError error = call(
      object.bus, object.path, "org.a11y.atspi.Action", "DoAction", timeout,
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", index); },
      [&](sd_bus_message* m) { return sd_bus_message_read(m, "b", &done); });
  if (error != AXError::success) return error;
  return done ? AXError::success : AXError::cannotComplete;
}

std::expected<std::vector<AtspiRef>, AXError> AtspiBus::matches(const AtspiRef& object, std::uint64_t stateMask,
                                                                const std::vector<std::uint32_t>& roles,
                                                                std::int32_t count, double timeout) {
  constexpr std::int32_t matchAll = 1;
  constexpr std::int32_t matchAny = 2;
  constexpr std::uint32_t sortCanonical = 1;
  std::vector<AtspiRef> refs;
  const AXError error = call(
      object.bus, object.path, "org.a11y.atspi.Collection", "GetMatches", timeout,
      [&](sd_bus_message* m) {
        std::int32_t roleBits[4] = {0, 0, 0, 0};
        for (const std::uint32_t role : roles) {
          if (role < 128) roleBits[role / 32] |= static_cast<std::int32_t>(1u << (role % 32));
        }
        const std::int32_t stateBits[2] = {static_cast<std::int32_t>(stateMask & 0xffffffffu),
                                           static_cast<std::int32_t>(stateMask >> 32)};
        int result = sd_bus_message_open_container(m, 'r', "aiia{ss}iaiiasib");
        if (result >= 0) result = sd_bus_message_append_array(m, 'i', stateBits, sizeof stateBits);
        if (result >= 0) result = sd_bus_message_append(m, "i", matchAll);
        if (result >= 0) result = sd_bus_message_append(m, "a{ss}", 0);
        if (result >= 0) result = sd_bus_message_append(m, "i", matchAll);
        if (result >= 0) result = sd_bus_message_append_array(m, 'i', roleBits, sizeof roleBits);
        if (result >= 0) result = sd_bus_message_append(m, "i", roles.empty() ? matchAll : matchAny);
        if (result >= 0) result = sd_bus_message_append(m, "as", 0);
        if (result >= 0) result = sd_bus_message_append(m, "ib", matchAll, 0);
        if (result >= 0) result = sd_bus_message_close_container(m);
        if (result >= 0) result = sd_bus_message_append(m, "uib", sortCanonical, count, 1);
        return result;
      },
      [&](sd_bus_message* m) { return AtspiReplies::readRefs(m, refs); });
  return atspiSettled(error, std::move(refs));
}

std::expected<std::optional<AtspiRef>, AXError> AtspiBus::accessibleAtPoint(const AtspiRef& object, std::int32_t x,
                                                                            std::int32_t y, double timeout) {
  std::optional<AtspiRef> ref;
  const AXError error = call(
      object.bus, object.path, "org.a11y.atspi.Component", "GetAccessibleAtPoint", timeout,
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "iiu", x, y, 0u); },
      [&](sd_bus_message* m) { return AtspiReplies::readRef(m, ref); });
  return atspiSettled(error, std::move(ref));
}

std::expected<std::array<std::int32_t, 4>, AXError> AtspiBus::extents(const AtspiRef& object, double timeout) {
  std::array<std::int32_t, 4> box{};
  const AXError error = call(
      object.bus, object.path, "org.a11y.atspi.Component", "GetExtents", timeout,
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "u", 0u); },
      [&](sd_bus_message* m) { return AtspiReplies::readExtents(m, box); });
  return atspiSettled(error, box);
}

std::expected<std::int32_t, AXError> AtspiBus::caretOffset(const AtspiRef& object, double timeout) {
  return intProperty(object, "org.a11y.atspi.Text", "CaretOffset", timeout);
}

std::expected<std::int32_t, AXError> AtspiBus::characterCount(const AtspiRef& object, double timeout) {
  return intProperty(object, "org.a11y.atspi.Text", "CharacterCount", timeout);
}

std::expected<std::string, AXError> AtspiBus::text(const AtspiRef& object, std::int32_t end, double timeout) {
  std::string value;
  const AXError error = call(
      object.bus, object.path, "org.a11y.atspi.Text", "GetText", timeout,
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "ii", 0, std::min(end, kMaxTextLength)); },
      [&](sd_bus_message* m) { return AtspiReplies::readString(m, value); });
  return atspiSettled(error, std::move(value));
}

std::optional<ProcessID> AtspiBus::processID(const std::string& bus) {
  {
    const std::lock_guard lock(mutex_);
    if (const auto known = processes_.find(bus); known != processes_.end()) return known->second;
  }
  std::uint32_t pid = 0;
  const AXError error = call(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID", 0.5,
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", bus.c_str()); },
      [&](sd_bus_message* m) { return sd_bus_message_read(m, "u", &pid); });
  if (error != AXError::success || pid == 0) return std::nullopt;
  const std::lock_guard lock(mutex_);
  // Connections come and go with applications; the table is rebuilt when it grows large.
  if (processes_.size() >= 256) processes_.clear();
  processes_[bus] = static_cast<ProcessID>(pid);
  return static_cast<ProcessID>(pid);
}

}  // namespace tavrel
