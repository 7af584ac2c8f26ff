#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/net/advertiser_event_sink.h"
#include "platform/net/service_advertiser.h"

namespace tavrel {

// An advertiser on a simulated local network, for the transport's tests. It behaves as the
// Avahi backend does where the owner can tell: `registered` after each (re)registration but
// not after a TXT-only update, names taken by others resolved with nextServiceName() and
// kept, `daemonUnavailable` reported once while no daemon runs and the service published
// when one appears.
class SimServiceAdvertiser final : public ServiceAdvertiser {
 public:
  explicit SimServiceAdvertiser(Executor& events, NetLogFunction log = {});

  void setEventHandler(EventHandler handler) override;
  void advertise(ServiceAdvertisement service) override;
  void withdraw() override;
  std::optional<ServiceAdvertisement> advertised() const override;

  // --- the simulated network
  // Stopping the daemon takes the service off the network; starting it publishes it again.
  void setDaemonAvailable(bool available);
  // Another host holds `name`: a service published (or later asking) under it moves on.
  void claimName(std::string name);
  // The next registration is refused with `message`.
  void failNextRegistration(std::string message);

  // What the network sees now (with the name in use).
  std::optional<ServiceAdvertisement> published() const;
  // Each change the network saw, oldest first; nullopt marks a withdrawal.
  std::vector<std::optional<ServiceAdvertisement>> history() const;

 private:
  void publishLocked();
  void unpublishLocked();

  net_detail::AdvertiserEventSink sink_;
  mutable std::mutex mutex_;
  std::optional<ServiceAdvertisement> requested_;
  std::string activeName_;
  std::string activeForName_;
  std::optional<ServiceAdvertisement> published_;
  std::vector<std::optional<ServiceAdvertisement>> history_;
  std::set<std::string> claimed_;
  std::optional<std::string> failNext_;
  bool daemonAvailable_ = true;
  bool unavailableReported_ = false;
};

}  // namespace tavrel
