#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/executor.h"

namespace tavrel {

// One DNS-SD service as it should be seen on the local network.
struct ServiceAdvertisement {
  std::string name;  // the instance name people see, e.g. "Anna's Laptop"
  std::string type;  // e.g. "_tavrel._tcp"
  std::uint16_t port = 0;
  std::map<std::string, std::string> txt;  // keys with their values; a key maps to "" for an empty value
  bool operator==(const ServiceAdvertisement&) const = default;
};

enum class AdvertiserEventKind : std::uint8_t {
  registered,         // the service is on the network under `name`
  renamed,            // another service held the name; advertising as `name` from now on (`message`: the old one)
  daemonUnavailable,  // no DNS-SD daemon reachable (`message`: why); the service waits for one to appear
  failed,             // the daemon refused the service (`message`: why)
};

struct AdvertiserEvent {
  AdvertiserEventKind kind = AdvertiserEventKind::registered;
  std::string name;     // registered, renamed: the instance name in use
  std::string domain;   // registered: "local"
  std::string message;  // see AdvertiserEventKind
  bool operator==(const AdvertiserEvent&) const = default;
};

// Log lines go through the caller's log call: the platform layer has none of its own.
using NetLogFunction = std::function<void(std::string line)>;

// Publishes one service by DNS-SD and keeps it published.
//
// advertise() starts publishing, or replaces what is published: a change of the TXT record
// alone is an update in place, any other change withdraws and registers again. A name taken
// by another service on the network is replaced by the next free one ("Name #2"), reported
// as `renamed`, and kept for later advertise() calls with the same requested name. Without a
// daemon the advertiser reports `daemonUnavailable` once, logs it, and publishes as soon as
// one appears; the caller's hosting goes on meanwhile.
//
// Events run on the executor given at construction, in order; none starts once the
// advertiser is destroyed (which withdraws the service). Calls are safe from any thread.
class ServiceAdvertiser {
 public:
  using EventHandler = std::function<void(const AdvertiserEvent&)>;

  virtual ~ServiceAdvertiser() = default;

  // Events raised before the first handler is set wait for it.
  virtual void setEventHandler(EventHandler handler) = 0;
  virtual void advertise(ServiceAdvertisement service) = 0;
  virtual void withdraw() = 0;
  // What advertise() last asked for (with the name it asked for), until withdraw().
  virtual std::optional<ServiceAdvertisement> advertised() const = 0;
};

enum class ServiceAdvertiserKind : std::uint8_t { simulated, real };

// real: DNS-SD through the Avahi daemon. simulated: records what is advertised and reports
// it registered; see SimServiceAdvertiser for steering one in tests.
std::unique_ptr<ServiceAdvertiser> makeServiceAdvertiser(ServiceAdvertiserKind kind, Executor& events,
                                                         NetLogFunction log = {});

// A DNS label holds at most 63 bytes: longer names are cut there, at a character boundary,
// instead of being refused by the daemon.
std::string fitServiceName(std::string_view name);

// The next name after a collision: "Name" -> "Name #2", "Name #2" -> "Name #3".
std::string nextServiceName(std::string_view name);

std::string_view advertiserEventKindName(AdvertiserEventKind kind);

}  // namespace tavrel
