#include "platform/net/advertiser_event_sink.h"

#include <utility>
#include <vector>

namespace tavrel::net_detail {

AdvertiserEventSink::AdvertiserEventSink(Executor& executor, NetLogFunction log)
    : executor_(executor.weak()), log_(std::move(log)) {}

AdvertiserEventSink::~AdvertiserEventSink() {
  std::vector<Closure> undelivered = mailbox_->close();
}

void AdvertiserEventSink::setHandler(ServiceAdvertiser::EventHandler handler) {
  auto stored = std::make_shared<const ServiceAdvertiser::EventHandler>(std::move(handler));
  {
    std::lock_guard lock(shared_->mutex);
    std::swap(shared_->handler, stored);
  }
  // Events raised before there was a handler (a missing daemon, found while constructing)
  // wait for it instead of being lost.
  mailbox_->open(executor_);
}

void AdvertiserEventSink::post(AdvertiserEvent event) {
  mailbox_->push([shared = shared_, event = std::move(event)] {
    std::shared_ptr<const ServiceAdvertiser::EventHandler> handler;
    {
      std::lock_guard lock(shared->mutex);
      handler = shared->handler;
    }
    if (handler && *handler) (*handler)(event);
  });
}

void AdvertiserEventSink::log(const std::string& line) const {
  if (log_) log_(line);
}

}  // namespace tavrel::net_detail
