#pragma once

#include <optional>
#include <string>

#include "platform/net/advertiser_event_sink.h"
#include "platform/net/service_advertiser.h"

struct AvahiThreadedPoll;
struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiTimeout;

namespace tavrel {

// DNS-SD through the Avahi daemon, reached over the D-Bus system bus
// (DBUS_SYSTEM_BUS_ADDRESS, when set, names the bus). Runs its own thread (Avahi's threaded
// poll); every Avahi object is touched only under that poll's lock, which its callbacks
// already hold.
//
// Without a daemon (or without a bus) it reports `daemonUnavailable`, logs it once, and keeps
// waiting: the client library notices a daemon that starts later, and a bus that is missing
// altogether is tried again every few seconds. A daemon that goes away is waited for again
// the same way, and the service is published anew when it is back.
class AvahiAdvertiser final : public ServiceAdvertiser {
 public:
  AvahiAdvertiser(Executor& events, NetLogFunction log = {});
  ~AvahiAdvertiser() override;
  AvahiAdvertiser(const AvahiAdvertiser&) = delete;
  AvahiAdvertiser& operator=(const AvahiAdvertiser&) = delete;

  void setEventHandler(EventHandler handler) override;
  void advertise(ServiceAdvertisement service) override;
  void withdraw() override;
  std::optional<ServiceAdvertisement> advertised() const override;

 private:
  friend struct AvahiCallbacks;
  void onClientState(AvahiClient* client, int state);
  void onGroupState(AvahiEntryGroup* group, int state);
  void onRetry(AvahiTimeout* timeout);

  void connectLocked();
  void scheduleRetryLocked(unsigned milliseconds);
  void publishLocked(AvahiClient* client);
  void clearGroupLocked();
  void reportUnavailableLocked(const std::string& why);
  void reportFailureLocked(const std::string& why);

  net_detail::AdvertiserEventSink sink_;
  AvahiThreadedPoll* poll_ = nullptr;
  // Everything below is guarded by the poll's lock.
  AvahiClient* client_ = nullptr;
  AvahiClient* deadClient_ = nullptr;  // failed; freed from the poll loop after its callback
  AvahiEntryGroup* group_ = nullptr;
  AvahiTimeout* retry_ = nullptr;
  bool running_ = false;
  bool unavailableReported_ = false;
  std::optional<ServiceAdvertisement> requested_;
  std::string activeName_;     // the name in use, after any collisions
  std::string activeForName_;  // the requested name that activeName_ stands for
  std::optional<ServiceAdvertisement> inGroup_;  // what the entry group holds (with activeName_)
};

}  // namespace tavrel
