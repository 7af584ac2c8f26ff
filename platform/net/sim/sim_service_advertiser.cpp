#include "platform/net/sim/sim_service_advertiser.h"

#include <utility>

namespace tavrel {

SimServiceAdvertiser::SimServiceAdvertiser(Executor& events, NetLogFunction log) : sink_(events, std::move(log)) {}

void SimServiceAdvertiser::setEventHandler(EventHandler handler) { sink_.setHandler(std::move(handler)); }

void SimServiceAdvertiser::advertise(ServiceAdvertisement service) {
  std::lock_guard lock(mutex_);
  requested_ = std::move(service);
  publishLocked();
}

void SimServiceAdvertiser::withdraw() {
  std::lock_guard lock(mutex_);
  requested_.reset();
  unpublishLocked();
}

std::optional<ServiceAdvertisement> SimServiceAdvertiser::advertised() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void SimServiceAdvertiser::setDaemonAvailable(bool available) {
  std::lock_guard lock(mutex_);
  if (available == daemonAvailable_) return;
  daemonAvailable_ = available;
  if (available) {
    unavailableReported_ = false;
    publishLocked();
  } else {
    unpublishLocked();
    if (requested_) publishLocked();  // reports the daemon missing
  }
}

void SimServiceAdvertiser::claimName(std::string name) {
  std::lock_guard lock(mutex_);
  claimed_.insert(std::move(name));
  if (published_ && claimed_.contains(published_->name)) {
    unpublishLocked();
    publishLocked();
  }
}

void SimServiceAdvertiser::failNextRegistration(std::string message) {
  std::lock_guard lock(mutex_);
  failNext_ = std::move(message);
}

std::optional<ServiceAdvertisement> SimServiceAdvertiser::published() const {
  std::lock_guard lock(mutex_);
  return published_;
}

std::vector<std::optional<ServiceAdvertisement>> SimServiceAdvertiser::history() const {
  std::lock_guard lock(mutex_);
  return history_;
}

void SimServiceAdvertiser::publishLocked() {
  if (!requested_) return;
  if (!daemonAvailable_) {
    if (!unavailableReported_) {
      unavailableReported_ = true;
      sink_.log("Tavrel:net no DNS-SD daemon reachable (simulated); hosting goes on unadvertised");
      sink_.post({AdvertiserEventKind::daemonUnavailable, {}, {}, "the simulated daemon is stopped"});
    }
    return;
  }
  if (requested_->name != activeForName_) {
    activeForName_ = requested_->name;
    activeName_ = fitServiceName(requested_->name);
  }
  while (claimed_.contains(activeName_)) {
    std::string taken = std::exchange(activeName_, nextServiceName(activeName_));
    sink_.post({AdvertiserEventKind::renamed, activeName_, {}, taken});
  }
  ServiceAdvertisement wanted = *requested_;
  wanted.name = activeName_;
  if (published_ == wanted) return;
  const bool onlyTxtChanged = published_ && published_->name == wanted.name && published_->type == wanted.type &&
                              published_->port == wanted.port;
  if (!onlyTxtChanged && failNext_) {
    unpublishLocked();
    sink_.post({AdvertiserEventKind::failed, {}, {}, *std::exchange(failNext_, std::nullopt)});
    return;
  }
  published_ = wanted;
  history_.push_back(wanted);
  if (!onlyTxtChanged) sink_.post({AdvertiserEventKind::registered, wanted.name, "local", {}});
}

void SimServiceAdvertiser::unpublishLocked() {
  if (!published_) return;
  published_.reset();
  history_.push_back(std::nullopt);
}

}  // namespace tavrel
