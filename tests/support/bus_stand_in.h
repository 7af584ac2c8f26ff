#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <variant>

struct sd_bus;
struct sd_bus_message;

namespace tavrel::testing {

// A program of a test's own on a private bus, standing in for a system service (logind,
// UPower, a desktop's screen saver): it owns names, serves properties through
// org.freedesktop.DBus.Properties (announcing changes) and answers the methods a test gives
// it. One thread serves the bus; every call below runs there and returns when done.
class BusStandIn {
 public:
  using Value = std::variant<bool, std::uint32_t, std::string>;
  // Answers one method call (sd_bus_reply_method_return and friends); a negative errno to fail.
  using Method = std::function<int(sd_bus_message* call)>;

  // Null when the bus at `address` cannot be reached.
  static std::unique_ptr<BusStandIn> connect(const std::string& address);
  ~BusStandIn();
  BusStandIn(const BusStandIn&) = delete;
  BusStandIn& operator=(const BusStandIn&) = delete;

  bool own(const std::string& name);
  // Announced with PropertiesChanged when `announce` (and the value is new).
  void setProperty(const std::string& path, const std::string& interface, const std::string& name, Value value,
                   bool announce = true);
  void addMethod(const std::string& path, const std::string& interface, const std::string& member, Method method);
  // A signal with one boolean argument.
  void emitBool(const std::string& path, const std::string& interface, const std::string& member, bool value);
  // Runs `body` on the bus thread.
  void run(const std::function<void(sd_bus*)>& body);

 private:
  struct State;
  explicit BusStandIn(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavrel::testing
