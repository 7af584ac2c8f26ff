#pragma once

#include <memory>

#include "base/executor.h"
#include "host/services/pasteboard_watch.h"
#include "host/ports/desktop_services.h"

namespace tavrel {

// Text copied on this machine, for the clients: each change the pasteboard watch forwards is
// read on the watch's queue and, unless it is concealed (a password manager's) or holds no
// text, handed to onOutboundText on the main actor.
class ClipboardSyncService final : public ClipboardSyncServicePort,
                                   public std::enable_shared_from_this<ClipboardSyncService> {
 public:
  static std::shared_ptr<ClipboardSyncService> make(Executor& main, QueueFactory& queues,
                                                    std::shared_ptr<Pasteboard> pasteboard);

  PasteboardWatchPort& watch() override { return *watch_; }
  // The watch's queue: a change was copied.
  void pasteboardChanged() override;

 private:
  ClipboardSyncService(Executor& main, std::shared_ptr<PasteboardWatch> watch) : main_(main), watch_(std::move(watch)) {}
  Executor& main_;
  std::shared_ptr<PasteboardWatch> watch_;
};

}  // namespace tavrel
