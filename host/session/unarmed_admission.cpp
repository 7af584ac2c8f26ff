#include "host/session/unarmed_admission.h"

#include <algorithm>
#include <utility>

#include "host/session/client_message_router.h"

namespace tavrel {

namespace {

using Kind = TavrelMessageType;

// What an unarmed client's message can be to the session: the handshake, pairing, and the
// few requests an authorised client may make while its LAN session is still arming. What the
// session refuses until the client is cleared, and the media and file bodies, are dropped here
// without a turn; heartbeats and route announcements are the transport's own.
bool servedBeforeClearance(Kind kind) {
  switch (kind) {
    case Kind::ping:
    case Kind::pong:
    case Kind::udpPort:
    case Kind::fileChunk:
    case Kind::fileEnd:
    case Kind::micBundle:
    case Kind::cameraFrame:
      return false;
    default:
      return !needsClearance(kind);
  }
}

}  // namespace

UnarmedAdmission::UnarmedAdmission(Executor& mainActor, Limits limits, Callbacks callbacks)
    : mainActor_(mainActor), limits_(limits), callbacks_(std::move(callbacks)) {}

void UnarmedAdmission::reported(HostClientID client, Transport transport, bool announce) {
  std::vector<std::pair<HostClientID, Transport>> shed;
  {
    std::lock_guard lock(lock_);
    Entry& entry = entries_[client];
    entry = Entry{};
    entry.transport = transport;
    if (announce) shed = queueLocked(client, std::nullopt);
  }
  tellShed(shed);
}

void UnarmedAdmission::greeted(HostClientID client, Bytes nonce) {
  std::lock_guard lock(lock_);
  if (auto it = entries_.find(client); it != entries_.end() && !it->second.served) it->second.nonce = std::move(nonce);
}

bool UnarmedAdmission::take(HostClientID client, const TavrelMessage& message, bool cleared) {
  std::vector<std::pair<HostClientID, Transport>> shed;
  {
    std::lock_guard lock(lock_);
    const auto it = entries_.find(client);
    if (it == entries_.end()) return false;
    Entry& entry = it->second;
    if (entry.shed) return true;
    if (cleared) {
      // A cleared client is never shed: what it sends waits only behind its own earlier work.
      entry.cleared = true;
      if (entry.waiting == 0) return false;
    } else if (!servedBeforeClearance(message.type())) {
      return true;
    }
    if (!cleared && entry.waiting >= limits_.maxWaitingPerClient) {
      shedLocked(client, shed);
    } else {
      shed = queueLocked(client, message);
    }
  }
  tellShed(shed);
  return true;
}

bool UnarmedAdmission::ended(HostClientID client) {
  std::lock_guard lock(lock_);
  const auto it = entries_.find(client);
  if (it == entries_.end()) return true;
  const bool served = it->second.served;
  if (it->second.waiting > 0) {
    std::erase_if(queue_, [client](const Work& work) { return work.client == client; });
  }
  entries_.erase(it);
  return served;
}

bool UnarmedAdmission::isOpen(HostClientID client, Transport transport) const {
  std::lock_guard lock(lock_);
  const auto it = entries_.find(client);
  return it != entries_.end() && !it->second.shed && it->second.transport == transport;
}

std::size_t UnarmedAdmission::waiting() const {
  std::lock_guard lock(lock_);
  return queue_.size();
}

std::size_t UnarmedAdmission::clients() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

std::uint64_t UnarmedAdmission::shedCount() const {
  std::lock_guard lock(lock_);
  return shedCount_;
}

std::vector<std::pair<HostClientID, UnarmedAdmission::Transport>> UnarmedAdmission::queueLocked(
    HostClientID client, std::optional<TavrelMessage> message) {
  std::vector<std::pair<HostClientID, Transport>> shed;
  // The oldest waiting work makes room: it has waited longest, and its client, if it is a
  // phone, dials again into a door that is open.
  while (queue_.size() >= limits_.maxWaiting) {
    const auto oldest = std::ranges::find_if(queue_, [this](const Work& work) { return !entries_[work.client].cleared; });
    if (oldest == queue_.end()) break;
    shedLocked(oldest->client, shed);
  }
  queue_.push_back(Work{client, std::move(message)});
  ++entries_[client].waiting;
  scheduleLocked();
  return shed;
}

void UnarmedAdmission::shedLocked(HostClientID client, std::vector<std::pair<HostClientID, Transport>>& shed) {
  std::erase_if(queue_, [client](const Work& work) { return work.client == client; });
  const auto it = entries_.find(client);
  if (it == entries_.end() || it->second.shed) return;
  it->second.shed = true;
  it->second.waiting = 0;
  ++shedCount_;
  shed.emplace_back(client, it->second.transport);
}

void UnarmedAdmission::scheduleLocked() {
  if (turnScheduled_ || queue_.empty()) return;
  turnScheduled_ = true;
  mainActor_.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->serveTurn();
  });
}

void UnarmedAdmission::serveTurn() {
  std::vector<std::pair<Work, std::optional<Arrival>>> turn;
  {
    std::lock_guard lock(lock_);
    turnScheduled_ = false;
    while (turn.size() < limits_.perTurn && !queue_.empty()) {
      Work work = std::move(queue_.front());
      queue_.pop_front();
      Entry& entry = entries_[work.client];
      if (entry.waiting > 0) --entry.waiting;
      std::optional<Arrival> arrival;
      if (!entry.served) {
        entry.served = true;
        arrival = Arrival{work.client, entry.transport, entry.nonce};
      }
      turn.emplace_back(std::move(work), std::move(arrival));
    }
    // The rest waits for a later turn, behind whatever was posted to the main actor meanwhile.
    scheduleLocked();
  }
  for (auto& [work, arrival] : turn) {
    if (arrival && callbacks_.arrive) callbacks_.arrive(*arrival);
    if (work.message && callbacks_.handle) callbacks_.handle(work.client, *work.message);
  }
}

void UnarmedAdmission::tellShed(const std::vector<std::pair<HostClientID, Transport>>& shed) {
  if (!callbacks_.shed) return;
  for (const auto& [client, transport] : shed) callbacks_.shed(client, transport);
}

}  // namespace tavrel
