#pragma once

// The inbound road of every client message. Transports call route() on their own thread; it
// never waits for the main actor and reads only lock-protected copies of the session's tables.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/protocol/shared_file_chunk.h"
#include "core/protocol/tavrel_message.h"
#include "host/ports/host_client_id.h"
#include "host/ports/capture_services.h"

namespace tavrel {

class HostSessionService;

// Rate limit of the dropped-bad-number line: at most one line per client per 60 s.
class OutOfRangeNumberLog {
 public:
  static constexpr double kWindowSeconds = 60.0;
  // Counts a drop; answers the count since the last line when a line is due now.
  std::optional<int> noteDrop(HostClientID client, double now);
  void remove(HostClientID client);
  bool hasEntry(HostClientID client) const;

 private:
  struct Entry {
    double lastLoggedAt = 0;
    int dropped = 0;
  };
  mutable std::mutex lock_;
  std::map<HostClientID, Entry> entries_;
};

// Kinds refused until the client is cleared (authorised, and its LAN session armed): input,
// the viewport and backdrop asks.
bool needsClearance(TavrelMessageType kind);

// Appends a viewport sample to the pipeline's queue (newest 12 kept, the shed counted) and
// answers true when the caller must schedule the one drain.
bool queueViewportSample(HostClientPipelinePort& pipeline, const ViewportSample& sample);

class ClientMessageRouter {
 public:
  // What one client may have waiting for the main actor before the router stops taking its
  // messages: main-actor tasks, and file-chunk bytes.
  struct Limits {
    std::size_t maxQueuedTasks = 512;
    std::size_t maxQueuedFileBytes = 32u * 1024u * 1024u;
  };

  explicit ClientMessageRouter(HostSessionService& session) : session_(session) {}
  ClientMessageRouter(HostSessionService& session, Limits limits) : session_(session), limits_(limits) {}
  // Tests narrow the caps.
  void setLimits(Limits limits) { limits_ = limits; }

  // Any thread.
  void route(const TavrelMessage& message, HostClientID from);
  // The same for a message the transport gives up: a file chunk's bytes move on to the disk's
  // queue without a copy and without the main actor.
  void route(TavrelMessage&& message, HostClientID from);
  // A file lane's chunk whose bytes are still in the frame they were opened into: they reach
  // the disk's queue as they are; a chunk the file-drop service does not take that way goes on
  // as a message.
  void route(SharedFileChunk&& chunk, HostClientID from);
  void routeDeskScoped(const TavrelMessage& message, std::uint16_t desk, HostClientID from);
  void logOutOfRangeDrop(const std::string& kind, HostClientID from);
  void noteLastUsedPipeline(HostClientID owner, HostClientID pipeline);
  // The pipeline the owner last pointed in, or the owner itself.
  HostClientID lastUsedPipeline(HostClientID owner) const;
  // Main actor, on removal: forgets the client's log entry, queue counts and last-used pipeline.
  void forget(HostClientID client);
  // Main actor, early in removal: the owner's desks are closing, so its last-used one goes.
  void forgetLastUsedPipeline(HostClientID owner);

  OutOfRangeNumberLog& outOfRangeLog() { return outOfRangeLog_; }
  const Limits& limits() const { return limits_; }
  // What the client has waiting now (for the statistics and tests).
  std::pair<std::size_t, std::size_t> queued(HostClientID client) const;

 private:
  struct Backlog {
    std::size_t tasks = 0;
    std::size_t fileBytes = 0;
    bool overflowed = false;
  };
  // Counts one more waiting message; false (and, once, a drop of the client) when over a cap.
  bool admit(HostClientID client, std::size_t fileBytes, const TavrelMessage& message);
  // A chunk of a file already arriving, handed to the file-drop service on this thread.
  bool takeChunk(msg::FileChunk& chunk, HostClientID from);
  void settle(HostClientID client, std::size_t fileBytes);
  void toMainActor(const TavrelMessage& message, HostClientID from);
  // A message of a client not yet cleared (or with work still waiting there) goes through the
  // session's unarmed door instead of straight to the main actor; true when it took it.
  bool heldAtTheDoor(const TavrelMessage& message, HostClientID from);
  void queueSample(const std::shared_ptr<HostClientPipelinePort>& pipeline,
                   const ViewportSample& sample);
  void stampRightClick(const TavrelMessage& message, HostClientID from);

  HostSessionService& session_;
  Limits limits_;
  OutOfRangeNumberLog outOfRangeLog_;
  mutable std::mutex backlogLock_;
  std::map<HostClientID, Backlog> backlog_;
  // The pipeline each owner last pointed in; written from the routing threads, read by the
  // budget on the main actor.
  mutable std::mutex lastUsedLock_;
  std::map<HostClientID, HostClientID> lastUsedPipelineByOwner_;
};

}  // namespace tavrel
