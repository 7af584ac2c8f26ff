#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tavrel {

// Why the system did not do what was asked: it has no such service here (no power manager on
// the bus, no display server), or the service refused (with its status, a negative errno
// where the system gives one).
struct PowerFailure {
  enum class Kind : std::uint8_t { unavailable, failed };
  Kind kind = Kind::unavailable;
  int status = 0;
  std::string detail;
  bool operator==(const PowerFailure&) const = default;
};

// Something kept from sleeping for as long as the hold lives.
class PowerHold {
 public:
  virtual ~PowerHold() = default;
};

// The machine's power management: keeping it and its display awake, lighting the display,
// and what it knows of the lid and the power sources. Thread-safe; the reads may block briefly
// on the system bus.
class PowerManagement {
 public:
  virtual ~PowerManagement() = default;

  // Keeps the machine from idle sleep; `why` is shown to whoever asks what holds it.
  virtual std::expected<std::unique_ptr<PowerHold>, PowerFailure> keepAwake(const std::string& why) = 0;
  // Keeps the display from blanking and powering down.
  virtual std::expected<std::unique_ptr<PowerHold>, PowerFailure> keepDisplayOn(const std::string& why) = 0;
  // Lights the display now, as a person's input would.
  virtual std::expected<void, PowerFailure> wakeDisplay() = 0;
  // A network client is dialling in: the machine stays awake for a short while.
  virtual std::expected<void, PowerFailure> declareNetworkClientActivity(const std::string& why) = 0;

  // None when the machine does not tell.
  virtual std::optional<bool> isLidClosed() = 0;
  virtual std::optional<bool> isOnBattery() = 0;
  virtual std::optional<bool> hasInternalBattery() = 0;
  // Whether a wired interface wakes the machine for network traffic; blocks.
  virtual std::optional<bool> wakesForNetwork() = 0;
};

enum class PowerManagementKind : std::uint8_t { simulated, real };

struct PowerManagementOptions {
  // The system and session buses when empty; a test's own by their addresses.
  std::string systemBusAddress;
  std::string sessionBusAddress;
  // The X display whose screen saver and monitors are kept awake; none when empty.
  std::string xDisplayName;
};

// simulated: a SimPowerManagement. real: logind and UPower on the system bus, the desktop's
// screen saver on the session bus and the X display's screen saver and DPMS.
std::shared_ptr<PowerManagement> makePowerManagement(PowerManagementKind kind,
                                                     const PowerManagementOptions& options = {});

}  // namespace tavrel
