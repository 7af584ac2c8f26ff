#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/byte_buffer.h"
#include "base/executor.h"
#include "core/protocol/tavrel_message.h"
#include "host/ports/host_client_id.h"

namespace tavrel {

// The session's door for clients that have proved nothing yet. A transport's dial costs the
// main actor nothing: the client is known here, with what its handshake needs (the nonce the
// LAN greeting went out with), until it says something. What it says waits here, in one queue
// for every such client with a cap per client and in total, and reaches the main actor a few
// messages per turn, so that the work of armed clients, posted to the main actor directly,
// never waits behind more than one turn of it. Over the total cap the oldest waiting work is
// shed, and its client with it: a flood of dials is shed, a paired phone's next dial gets in.
//
// Threads: every method may be called from any thread; the callbacks run on the main actor,
// except `shed`, which runs on the thread that made the room, outside the lock.
class UnarmedAdmission : public std::enable_shared_from_this<UnarmedAdmission> {
 public:
  enum class Transport { lan, p2p };
  struct Limits {
    // Messages waiting for the main actor, over every unarmed client.
    std::size_t maxWaiting = 256;
    // Messages one client may have waiting: more before it is served sheds it.
    std::size_t maxWaitingPerClient = 16;
    // Messages served per main-actor turn.
    std::size_t perTurn = 4;
  };
  // What the main actor learns of a client the first time it is served.
  struct Arrival {
    HostClientID client;
    Transport transport = Transport::lan;
    // The nonce of the LAN greeting, when it went out.
    std::optional<Bytes> greetingNonce;
  };
  struct Callbacks {
    // Main actor: the client is served for the first time; `arrive` runs before its first message.
    std::function<void(const Arrival&)> arrive;
    std::function<void(HostClientID, const TavrelMessage&)> handle;
    // The calling thread: the client's waiting work was shed; the transport drops it.
    std::function<void(HostClientID, Transport)> shed;
  };

  UnarmedAdmission(Executor& mainActor, Limits limits, Callbacks callbacks);
  UnarmedAdmission(const UnarmedAdmission&) = delete;
  UnarmedAdmission& operator=(const UnarmedAdmission&) = delete;

  // The transport reported the client. `announce`: the main actor is to hear of it even if it
  // never speaks (a peer-to-peer client, whose deadline starts there).
  void reported(HostClientID client, Transport transport, bool announce);
  // The LAN greeting went out with this nonce. A client that spoke before it (a nearby
  // pairing hello) took another road than the handshake: its nonce is of no use and not kept.
  void greeted(HostClientID client, Bytes nonce);
  // A message of the client. True when it was taken (held, or dropped as nothing an unarmed
  // client may ask); false when the caller routes it as any other: the client is unknown here,
  // or it is `cleared` with nothing of it waiting (so its messages keep their order).
  bool take(HostClientID client, const TavrelMessage& message, bool cleared);
  // The transport ended the client. True when the main actor has served it (its removal is
  // the main actor's), or when it is unknown here; false when it never reached the main actor.
  bool ended(HostClientID client);

  // The client is known here, carried by `transport`, and not shed.
  bool isOpen(HostClientID client, Transport transport) const;
  // For the tests and the statistics.
  std::size_t waiting() const;
  std::size_t clients() const;
  std::uint64_t shedCount() const;

 private:
  struct Entry {
    Transport transport = Transport::lan;
    std::optional<Bytes> nonce;
    std::size_t waiting = 0;
    bool served = false;
    bool cleared = false;
    bool shed = false;
  };
  struct Work {
    HostClientID client;
    std::optional<TavrelMessage> message;  // none: only the arrival
  };
  // Under lock_: queues work and makes room; answers the clients shed.
  std::vector<std::pair<HostClientID, Transport>> queueLocked(HostClientID client, std::optional<TavrelMessage> message);
  void shedLocked(HostClientID client, std::vector<std::pair<HostClientID, Transport>>& shed);
  void scheduleLocked();
  void serveTurn();
  void tellShed(const std::vector<std::pair<HostClientID, Transport>>& shed);

  Executor& mainActor_;
  const Limits limits_;
  const Callbacks callbacks_;
  mutable std::mutex lock_;
  std::map<HostClientID, Entry> entries_;
  std::deque<Work> queue_;
  bool turnScheduled_ = false;
  std::uint64_t shedCount_ = 0;
};

}  // namespace tavrel
