#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/manual_scheduler.h"
#include "host/session/host_session_service.h"
#include "host/ports/testing/neighbour_bench.h"
#include "platform/display/sim/sim_display_registry.h"
#include "platform/keys/sim/sim_key_monitors.h"
#include "platform/notifications/sim/sim_user_notifications.h"
#include "platform/storage/user_defaults.h"
#include "platform/urlopen/settings_opener.h"
#include "tests/support/temp_dir.h"

namespace tavrel::testing {

// A session service on virtual time with every neighbour faked: the scheduler plays the main
// actor and the queues, the user defaults live in a private home.
class SessionBench {
 public:
  SessionBench() : defaults(std::make_unique<UserDefaults>()) {}
  ~SessionBench() {
    if (service) onMain([&] { service.reset(); });
  }
  SessionBench(const SessionBench&) = delete;
  SessionBench& operator=(const SessionBench&) = delete;

  // Runs `body` on the main actor now and everything it posts for now.
  template <class F>
  void onMain(F&& body) {
    bool ran = false;
    scheduler.post([&] {
      body();
      ran = true;
    });
    scheduler.runUntilIdle();
    TAVREL_CHECK(ran, "the main-actor step did not run");
  }

  // Answers what `body` reads on the main actor.
  template <class F>
  auto readOnMain(F&& body) {
    std::optional<decltype(body())> answer;
    onMain([&] { answer.emplace(body()); });
    return std::move(*answer);
  }

  // `displaySet`: the name of the set of displays the registry numbers.
  HostSessionService& make(std::string displaySet = "(simulated display)") {
    onMain([&] {
      service = HostSessionService::make(
          {.mainActor = &scheduler,
           .defaults = defaults.get(),
           .lan = neighbours.lan,
           .p2p = neighbours.p2p,
           .neighbours = &neighbours,
           .queues = &scheduler,
           .displays = &displays,
           .displaySet = displaySet,
           .keyMonitors = &keys,
           .notifications = &notifications,
           .settingsOpener = &settings,
           .memory = {.trim = [journal = neighbours.journal] { journal->note("memory.trim"); },
                      .dropPreparations = [journal = neighbours.journal] { journal->note("encoder.dropPrepared"); },
                      .keepFreed =
                          [journal = neighbours.journal](bool serving) {
                            journal->note(serving ? "memory.keepFreed" : "memory.giveBackFreed");
                          }}});
    });
    return *service;
  }

  // Clients as the transports report them, on the transports' threads. A LAN client reaches
  // the session with its first message; one that has said nothing yet is what newLANClient
  // gives. addLANClient's and addP2PClient's clients have reached it, and have their pipelines
  // as a client being served does (the session makes one once a client is cleared).
  HostClientID newLANClient() {
    auto id = neighbours.lan->callbacks().allocateClientID();
    TAVREL_CHECK(id.has_value(), "no identifier");
    neighbours.lan->callbacks().onClientAdded(*id);
    scheduler.runUntilIdle();
    return *id;
  }
  HostClientID addLANClient() {
    const HostClientID id = newLANClient();
    // A message the session serves as nothing brings the client in.
    neighbours.lan->callbacks().onMessage(id, msg::RequestKeyframe{}, false);
    scheduler.runUntilIdle();
    onMain([&] { service->pipeline(id); });
    return id;
  }
  HostClientID addP2PClient() {
    auto id = neighbours.p2p->callbacks().allocateClientID();
    TAVREL_CHECK(id.has_value(), "no identifier");
    neighbours.p2p->callbacks().onClientAdded(*id);
    scheduler.runUntilIdle();
    onMain([&] { service->pipeline(*id); });
    return *id;
  }
  void authorize(HostClientID id) {
    onMain([&] { service->setPeerAuthorized(id, true); });
  }
  void name(HostClientID id, std::string displayName) {
    onMain([&] { service->clientSession(id).setDisplayName(displayName); });
  }

  ManualScheduler scheduler;
  ScopedTavrelHome home;
  std::unique_ptr<UserDefaults> defaults;
  NeighbourBench neighbours;
  SimDisplayRegistry displays;
  SimKeyMonitors keys;
  SimUserNotifications notifications{scheduler};
  SimSettingsOpener settings;
  std::shared_ptr<HostSessionService> service;
};

// A yes-or-no fact the client's object keeps; no for a client that has none.
inline bool clientHas(const HostSessionService& service, HostClientID client, bool (ClientSession::*fact)() const) {
  const ClientSession* const session = service.findClientSession(client);
  return session && (session->*fact)();
}

}  // namespace tavrel::testing
