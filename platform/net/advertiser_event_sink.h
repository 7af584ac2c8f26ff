#pragma once

// The event and log side shared by the advertiser backends; not for callers outside
// platform/net.

#include <memory>
#include <mutex>
#include <string>

#include "base/executor.h"
#include "platform/net/event_mailbox.h"
#include "platform/net/service_advertiser.h"

namespace tavrel::net_detail {

class AdvertiserEventSink {
 public:
  AdvertiserEventSink(Executor& executor, NetLogFunction log);
  // No event starts afterwards.
  ~AdvertiserEventSink();
  AdvertiserEventSink(const AdvertiserEventSink&) = delete;
  AdvertiserEventSink& operator=(const AdvertiserEventSink&) = delete;

  // Events are held until the first handler is set.
  void setHandler(ServiceAdvertiser::EventHandler handler);
  void post(AdvertiserEvent event);
  void log(const std::string& line) const;

 private:
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<const ServiceAdvertiser::EventHandler> handler;
  };
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  const std::shared_ptr<EventMailbox> mailbox_ = std::make_shared<EventMailbox>();
  const WeakExecutor executor_;
  const NetLogFunction log_;
};

}  // namespace tavrel::net_detail
