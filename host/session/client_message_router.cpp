#include "host/session/client_message_router.h"

#include <utility>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/desk_wire.h"
#include "host/session/host_session_service.h"

namespace tavrel {

// ------------------------------------------------------------------ the bad-number log

std::optional<int> OutOfRangeNumberLog::noteDrop(HostClientID client, double now) {
  std::lock_guard lock(lock_);
  auto [it, fresh] = entries_.try_emplace(client);
  Entry& entry = it->second;
  const int count = entry.dropped + 1;
  // A client's first drop always writes its line, whatever the clock's origin.
  if (fresh || now - entry.lastLoggedAt >= kWindowSeconds) {
    entry = {now, 0};
    return count;
  }
  entry.dropped = count;
  return std::nullopt;
}

void OutOfRangeNumberLog::remove(HostClientID client) {
  std::lock_guard lock(lock_);
  entries_.erase(client);
}

bool OutOfRangeNumberLog::hasEntry(HostClientID client) const {
  std::lock_guard lock(lock_);
  return entries_.contains(client);
}

bool needsClearance(TavrelMessageType kind) {
  using Kind = TavrelMessageType;
  switch (kind) {
    case Kind::viewportUpdate:
    case Kind::pointerEvent:
    case Kind::pasteText:
    case Kind::pasteImage:
    case Kind::keyEvent:
    case Kind::viewportState:
    case Kind::scrollEvent:
    case Kind::hidKeyEvent:
    case Kind::pointerRelative:
    case Kind::gestureEvent:
    case Kind::mediaKeyEvent:
    case Kind::typeText:
    case Kind::requestBackdrop:
      return true;
    default:
      return false;
  }
}

// ------------------------------------------------------------------ viewport samples

bool queueViewportSample(HostClientPipelinePort& pipeline, const ViewportSample& sample) {
  std::int64_t shed = 0;
  std::int64_t depth = 0;
  bool wake = false;
  {
    std::lock_guard lock(pipeline.viewportLock);
    auto& pending = pipeline.pendingViewportSamples;
    pending.push_back(sample);
    if (pending.size() > HostClientPipelinePort::kMaxPendingViewportSamples) {
      const auto extra = pending.size() - HostClientPipelinePort::kMaxPendingViewportSamples;
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(extra));
      shed = static_cast<std::int64_t>(extra);
    }
    depth = static_cast<std::int64_t>(pending.size());
    if (!pipeline.viewportWakeScheduled) {
      pipeline.viewportWakeScheduled = true;
      wake = true;
    }
  }
  pipeline.viewportShedCounter.note(shed, depth);
  return wake;
}

void ClientMessageRouter::queueSample(const std::shared_ptr<HostClientPipelinePort>& pipeline,
                                      const ViewportSample& sample) {
  if (!queueViewportSample(*pipeline, sample)) return;
  session_.mainActor().post([weak = std::weak_ptr<HostClientPipelinePort>(pipeline)] {
    if (auto held = weak.lock()) held->drainViewportSamples();
  });
}

// ------------------------------------------------------------------ routing

namespace {

bool isInputKind(TavrelMessageType type) {
  switch (type) {
    case TavrelMessageType::pointerEvent:
    case TavrelMessageType::pasteText:
    case TavrelMessageType::pasteImage:
    case TavrelMessageType::keyEvent:
    case TavrelMessageType::scrollEvent:
    case TavrelMessageType::hidKeyEvent:
    case TavrelMessageType::pointerRelative:
    case TavrelMessageType::gestureEvent:
    case TavrelMessageType::mediaKeyEvent:
    case TavrelMessageType::typeText:
      return true;
    default:
      return false;
  }
}

// Pointing kinds: they mark the pipeline the owner last used.
bool isPointingKind(TavrelMessageType type) {
  return type == TavrelMessageType::pointerEvent || type == TavrelMessageType::scrollEvent ||
         type == TavrelMessageType::pointerRelative || type == TavrelMessageType::gestureEvent;
}

ViewportSample sampleOf(const msg::ViewportState& state) {
  return {{state.captureOriginX, state.captureOriginY},
          {state.captureWidthPoints, state.captureHeightPoints},
          {state.visibleWidthPoints, state.visibleHeightPoints},
          state.mode,
          state.phase,
          true};
}

}  // namespace

void ClientMessageRouter::route(const TavrelMessage& message, HostClientID from) {
  if (auto kind = message.outOfRangeNumberKind()) {
    logOutOfRangeDrop(*kind, from);
    return;
  }
  const auto type = message.type();
  if (const auto* update = message.getIf<msg::ViewportUpdate>()) {
    if (!session_.isPeerCleared(from)) return;
    if (auto pipeline = session_.pipelineLookup(from)) {
      pipeline->handleViewportUpdate(update->originX, update->originY, update->phase);
    }
    return;
  }
  if (isInputKind(type)) {
    if (!session_.isPeerCleared(from)) return;
    stampRightClick(message, from);
    if (isPointingKind(type)) noteLastUsedPipeline(from, from);
    if (auto pipeline = session_.pipelineLookup(from); pipeline && pipeline->input) pipeline->input->handleInput(message);
    return;
  }
  if (const auto* state = message.getIf<msg::ViewportState>()) {
    if (!session_.isPeerCleared(from)) return;
    if (auto pipeline = session_.pipelineLookup(from)) queueSample(pipeline, sampleOf(*state));
    return;
  }
  if (type == TavrelMessageType::fileChunk || type == TavrelMessageType::fileEnd) {
    const auto* chunk = message.getIf<msg::FileChunk>();
    if (chunk) {
      msg::FileChunk copy = *chunk;
      if (takeChunk(copy, from)) return;
    }
    if (heldAtTheDoor(message, from)) return;
    const std::size_t bytes = chunk ? chunk->bytes.size() : 0;
    if (!admit(from, bytes, message)) return;
    // Plain queue order keeps chunks in order and ahead of their end.
    session_.mainActor().post([weak = session_.weak_from_this(), message, from, bytes] {
      if (auto self = weak.lock()) {
        self->router().settle(from, bytes);
        self->handleAssumingMainActor(message, from);
      }
    });
    return;
  }
  if (const auto* scoped = message.getIf<msg::DeskScoped>()) {
    if (scoped->message) routeDeskScoped(*scoped->message, scoped->desk, from);
    return;
  }
  toMainActor(message, from);
}

void ClientMessageRouter::route(TavrelMessage&& message, HostClientID from) {
  // A chunk carries no numbers the range check looks at. The message is ours to change: the
  // caller gave it up.
  if (const auto* chunk = message.getIf<msg::FileChunk>()) {
    if (takeChunk(*const_cast<msg::FileChunk*>(chunk), from)) return;
  }
  route(std::as_const(message), from);
}

void ClientMessageRouter::route(SharedFileChunk&& chunk, HostClientID from) {
  if (session_.fileDrop && session_.isPeerCleared(from) && session_.fileDrop->takeLaneChunk(chunk, from)) return;
  const TavrelMessage message(msg::FileChunk{chunk.transferID, chunk.offset, chunk.bytes.toBytes()});
  route(message, from);
}

bool ClientMessageRouter::takeChunk(msg::FileChunk& chunk, HostClientID from) {
  // Chunks of a client not (or no longer) cleared take the main actor's road, which refuses them.
  return session_.fileDrop && session_.isPeerCleared(from) && session_.fileDrop->takeChunk(chunk, from);
}

bool ClientMessageRouter::heldAtTheDoor(const TavrelMessage& message, HostClientID from) {
  UnarmedAdmission* const door = session_.unarmedAdmission();
  return door && door->take(from, message, session_.isPeerCleared(from));
}

void ClientMessageRouter::toMainActor(const TavrelMessage& message, HostClientID from) {
  if (heldAtTheDoor(message, from)) return;
  if (!admit(from, 0, message)) return;
  session_.mainActor().post([weak = session_.weak_from_this(), message, from] {
    if (auto self = weak.lock()) {
      self->router().settle(from, 0);
      self->handle(message, from);
    }
  });
}

void ClientMessageRouter::stampRightClick(const TavrelMessage& message, HostClientID from) {
  const auto* pointer = message.getIf<msg::PointerEvent>();
  if (!pointer || pointer->phase != PointerPhase::rightClick) return;
  auto& arm = session_.contextMenuArm;
  const double now = session_.mainActor().clock().monotonicNow();
  std::lock_guard lock(arm.lock);
  arm.peer = from;
  arm.stampedAt = now;
}

void ClientMessageRouter::routeDeskScoped(const TavrelMessage& message, std::uint16_t desk, HostClientID from) {
  if (desk == 0 || !DeskWire::isDeskScoped(message) || message.is<msg::DeskScoped>()) {
    TavrelLogSink::emit("TavrelMac:client=%@ deskScoped %@ for desk %u dropped — not one desk's", from.shortID(),
                        std::string(message.typeName()), static_cast<unsigned>(desk));
    return;
  }
  auto pipeline = session_.deskPipelineLookup({from, desk});
  if (!pipeline) return;
  const auto type = message.type();
  if (isPointingKind(type)) {
    if (!session_.isPeerCleared(from)) return;
    stampRightClick(message, from);
    noteLastUsedPipeline(from, pipeline->id);
    if (pipeline->input) pipeline->input->handleInput(message);
    return;
  }
  if (const auto* update = message.getIf<msg::ViewportUpdate>()) {
    if (session_.isPeerCleared(from)) pipeline->handleViewportUpdate(update->originX, update->originY, update->phase);
    return;
  }
  if (const auto* state = message.getIf<msg::ViewportState>()) {
    if (session_.isPeerCleared(from)) queueSample(pipeline, sampleOf(*state));
    return;
  }
  if (!admit(from, 0, message)) return;
  session_.mainActor().post([weak = session_.weak_from_this(), message, from, desk] {
    if (auto self = weak.lock()) {
      self->router().settle(from, 0);
      self->captureManagement().handleDeskScoped(message, from, desk);
    }
  });
}

void ClientMessageRouter::logOutOfRangeDrop(const std::string& kind, HostClientID from) {
  const double now = session_.mainActor().clock().monotonicNow();
  if (auto count = outOfRangeLog_.noteDrop(from, now)) {
    TavrelLogSink::emit("TavrelMac:client=%@ dropped %@ — non-finite or out-of-range numbers (%d since last line)",
                        from.shortID(), kind, *count);
  }
}

void ClientMessageRouter::noteLastUsedPipeline(HostClientID owner, HostClientID pipeline) {
  std::lock_guard lock(lastUsedLock_);
  lastUsedPipelineByOwner_.insert_or_assign(owner, pipeline);
}

HostClientID ClientMessageRouter::lastUsedPipeline(HostClientID owner) const {
  std::lock_guard lock(lastUsedLock_);
  auto it = lastUsedPipelineByOwner_.find(owner);
  return it == lastUsedPipelineByOwner_.end() ? owner : it->second;
}

void ClientMessageRouter::forgetLastUsedPipeline(HostClientID owner) {
  std::lock_guard lock(lastUsedLock_);
  lastUsedPipelineByOwner_.erase(owner);
}

void ClientMessageRouter::forget(HostClientID client) {
  forgetLastUsedPipeline(client);
  outOfRangeLog_.remove(client);
  std::lock_guard lock(backlogLock_);
  backlog_.erase(client);
}

// ------------------------------------------------------------------ per-client backlog

bool ClientMessageRouter::admit(HostClientID client, std::size_t fileBytes, const TavrelMessage& message) {
  bool dropNow = false;
  {
    std::lock_guard lock(backlogLock_);
    Backlog& backlog = backlog_[client];
    if (backlog.overflowed) return false;
    if (backlog.tasks + 1 <= limits_.maxQueuedTasks && backlog.fileBytes + fileBytes <= limits_.maxQueuedFileBytes) {
      ++backlog.tasks;
      backlog.fileBytes += fileBytes;
      return true;
    }
    backlog.overflowed = true;
    dropNow = true;
  }
  if (dropNow) {
    TavrelLogSink::emit("TavrelMac:client=%@ %@ dropped — too much waiting for the main actor; ending the client",
                        client.shortID(), std::string(message.typeName()));
    session_.mainActor().post([weak = session_.weak_from_this(), client] {
      if (auto self = weak.lock()) self->dropClient(client, "Too many messages waiting");
    });
  }
  return false;
}

void ClientMessageRouter::settle(HostClientID client, std::size_t fileBytes) {
  std::lock_guard lock(backlogLock_);
  auto it = backlog_.find(client);
  if (it == backlog_.end()) return;
  if (it->second.tasks > 0) --it->second.tasks;
  it->second.fileBytes -= std::min(it->second.fileBytes, fileBytes);
}

std::pair<std::size_t, std::size_t> ClientMessageRouter::queued(HostClientID client) const {
  std::lock_guard lock(backlogLock_);
  auto it = backlog_.find(client);
  if (it == backlog_.end()) return {0, 0};
  return {it->second.tasks, it->second.fileBytes};
}

// ------------------------------------------------------------------ the session's entries

void HostSessionService::routeMessage(const TavrelMessage& message, HostClientID from) {
  router_->route(message, from);
}

void HostSessionService::handleAssumingMainActor(const TavrelMessage& message, HostClientID from) {
  requireOn(*mainActor_);
  handle(message, from);
}

}  // namespace tavrel
