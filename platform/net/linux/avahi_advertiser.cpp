#include "platform/net/linux/avahi_advertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <utility>

namespace tavrel {

namespace {

// How often a missing system bus is looked for again. (A missing daemon on a running bus
// needs no polling: the client library is told when it starts.)
constexpr unsigned kRetryMilliseconds = 5000;

class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

AvahiStringList* txtRecord(const std::map<std::string, std::string>& txt) {
  AvahiStringList* list = nullptr;
  for (const auto& [key, value] : txt) list = avahi_string_list_add_pair(list, key.c_str(), value.c_str());
  return list;
}

std::string errorText(int error) { return avahi_strerror(error); }

}  // namespace

// Avahi's C callbacks, typed exactly as the library calls them.
struct AvahiCallbacks {
  static void client(AvahiClient* client, AvahiClientState state, void* self) {
    static_cast<AvahiAdvertiser*>(self)->onClientState(client, state);
  }
  static void group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    static_cast<AvahiAdvertiser*>(self)->onGroupState(group, state);
  }
  static void retry(AvahiTimeout* timeout, void* self) { static_cast<AvahiAdvertiser*>(self)->onRetry(timeout); }
};

AvahiAdvertiser::AvahiAdvertiser(Executor& events, NetLogFunction log) : sink_(events, std::move(log)) {
  poll_ = avahi_threaded_poll_new();
  if (!poll_) {
    reportFailureLocked("the Avahi event loop could not be made");
    return;
  }
  connectLocked();  // the poll thread is not running yet: nothing to lock against
  avahi_threaded_poll_start(poll_);
}

AvahiAdvertiser::~AvahiAdvertiser() {
  if (!poll_) return;
  avahi_threaded_poll_stop(poll_);
  // Freeing the client withdraws its entry groups from the daemon.
  if (client_) avahi_client_free(client_);
  if (deadClient_) avahi_client_free(deadClient_);
  avahi_threaded_poll_free(poll_);
}

void AvahiAdvertiser::setEventHandler(EventHandler handler) { sink_.setHandler(std::move(handler)); }

void AvahiAdvertiser::advertise(ServiceAdvertisement service) {
  if (!poll_) return;
  PollLock lock(poll_);
  requested_ = std::move(service);
  if (client_) publishLocked(client_);
}

void AvahiAdvertiser::withdraw() {
  if (!poll_) return;
  PollLock lock(poll_);
  requested_.reset();
  clearGroupLocked();
}

std::optional<ServiceAdvertisement> AvahiAdvertiser::advertised() const {
  if (!poll_) return std::nullopt;
  PollLock lock(poll_);
  return requested_;
}

void AvahiAdvertiser::connectLocked() {
  int error = 0;
  // NO_FAIL: with the bus up but no daemon, the client waits in CONNECTING and follows the
  // daemon's arrival on its own. The callback runs inside this call already, before client_
  // is assigned, so callbacks use the pointer they are given.
  client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                             &AvahiCallbacks::client, this, &error);
  if (!client_) {
    reportUnavailableLocked(errorText(error));
    scheduleRetryLocked(kRetryMilliseconds);
  }
}

void AvahiAdvertiser::scheduleRetryLocked(unsigned milliseconds) {
  const AvahiPoll* api = avahi_threaded_poll_get(poll_);
  timeval when{};
  avahi_elapse_time(&when, milliseconds, 0);
  if (retry_) {
    api->timeout_update(retry_, &when);
  } else {
    retry_ = api->timeout_new(api, &when, &AvahiCallbacks::retry, this);
  }
}

void AvahiAdvertiser::onRetry(AvahiTimeout* timeout) {
  avahi_threaded_poll_get(poll_)->timeout_update(timeout, nullptr);  // one shot
  if (deadClient_) avahi_client_free(std::exchange(deadClient_, nullptr));
  if (!client_) connectLocked();
}

void AvahiAdvertiser::onClientState(AvahiClient* client, int state) {
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      running_ = true;
      if (std::exchange(unavailableReported_, false)) {
        sink_.log("Tavrel:net DNS-SD daemon reachable; advertising resumes");
      }
      publishLocked(client);
      break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
      // The daemon is (re)naming this host: services wait until it runs again.
      running_ = false;
      clearGroupLocked();
      break;
    case AVAHI_CLIENT_CONNECTING:
      running_ = false;
      reportUnavailableLocked("no Avahi daemon is running");
      break;
    case AVAHI_CLIENT_FAILURE: {
      running_ = false;
      const int error = avahi_client_errno(client);
      // The client and its groups are dead. The library still uses the client after this
      // callback returns, so it is freed, and a new one made, from the poll loop right after.
      deadClient_ = client;
      client_ = nullptr;
      group_ = nullptr;
      inGroup_.reset();
      if (error == AVAHI_ERR_DISCONNECTED) {
        reportUnavailableLocked("the Avahi daemon went away");
      } else {
        reportFailureLocked(errorText(error));
      }
      scheduleRetryLocked(0);
      break;
    }
    default:
      break;
  }
}

void AvahiAdvertiser::onGroupState(AvahiEntryGroup* group, int state) {
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      sink_.post({AdvertiserEventKind::registered, activeName_, "local", {}});
      break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
      std::string taken = std::exchange(activeName_, nextServiceName(activeName_));
      sink_.log("Tavrel:net service name \"" + taken + "\" is taken; advertising as \"" +
                            activeName_ + "\"");
      sink_.post({AdvertiserEventKind::renamed, activeName_, {}, taken});
      inGroup_.reset();
      publishLocked(avahi_entry_group_get_client(group));
      break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
      inGroup_.reset();
      reportFailureLocked(errorText(avahi_client_errno(avahi_entry_group_get_client(group))));
      break;
    default:
      break;
  }
}

void AvahiAdvertiser::publishLocked(AvahiClient* client) {
  if (!requested_) {
    clearGroupLocked();
    return;
  }
  if (!running_) return;
  if (requested_->name != activeForName_) {
    activeForName_ = requested_->name;
    activeName_ = fitServiceName(requested_->name);
  }
  ServiceAdvertisement wanted = *requested_;
  wanted.name = activeName_;
  if (inGroup_ == wanted) return;

  if (inGroup_ && group_ && inGroup_->name == wanted.name && inGroup_->type == wanted.type &&
      inGroup_->port == wanted.port) {
    AvahiStringList* txt = txtRecord(wanted.txt);
    const int result = avahi_entry_group_update_service_txt_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                                   AvahiPublishFlags(0), wanted.name.c_str(),
                                                                   wanted.type.c_str(), nullptr, txt);
    avahi_string_list_free(txt);
    if (result >= 0) {
      inGroup_ = std::move(wanted);
      return;
    }
    // Fall through: registering anew replaces the record as well.
  }

  if (!group_) {
    group_ = avahi_entry_group_new(client, &AvahiCallbacks::group,
                                   this);
    if (!group_) {
      reportFailureLocked(errorText(avahi_client_errno(client)));
      return;
    }
  } else {
    avahi_entry_group_reset(group_);
  }
  inGroup_.reset();

  int result = AVAHI_ERR_COLLISION;
  // A name this host already uses for another service collides locally at once.
  for (int attempt = 0; attempt < 20 && result == AVAHI_ERR_COLLISION; ++attempt) {
    AvahiStringList* txt = txtRecord(wanted.txt);
    result = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                  wanted.name.c_str(), wanted.type.c_str(), nullptr, nullptr,
                                                  wanted.port, txt);
    avahi_string_list_free(txt);
    if (result == AVAHI_ERR_COLLISION) {
      std::string taken = std::exchange(activeName_, nextServiceName(activeName_));
      wanted.name = activeName_;
      sink_.post({AdvertiserEventKind::renamed, activeName_, {}, taken});
    }
  }
  if (result >= 0) result = avahi_entry_group_commit(group_);
  if (result < 0) {
    avahi_entry_group_reset(group_);
    reportFailureLocked(errorText(result));
    return;
  }
  inGroup_ = std::move(wanted);
}

void AvahiAdvertiser::clearGroupLocked() {
  if (group_) avahi_entry_group_reset(group_);
  inGroup_.reset();
}

void AvahiAdvertiser::reportUnavailableLocked(const std::string& why) {
  if (std::exchange(unavailableReported_, true)) return;
  sink_.log("Tavrel:net no DNS-SD daemon reachable (" + why +
            "); hosting goes on unadvertised, clients can still dial the address");
  sink_.post({AdvertiserEventKind::daemonUnavailable, {}, {}, why});
}

void AvahiAdvertiser::reportFailureLocked(const std::string& why) {
  sink_.log("Tavrel:net advertising failed — " + why);
  sink_.post({AdvertiserEventKind::failed, {}, {}, why});
}

}  // namespace tavrel
