#include "host/services/clipboard_sync_service.h"

#include <algorithm>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

std::shared_ptr<ClipboardSyncService> ClipboardSyncService::make(Executor& main, QueueFactory& queues,
                                                                 std::shared_ptr<Pasteboard> pasteboard) {
  return std::shared_ptr<ClipboardSyncService>(
      new ClipboardSyncService(main, PasteboardWatch::make(queues, std::move(pasteboard))));
}

void ClipboardSyncService::pasteboardChanged() {
  requireOn(watch_->queue());
  Pasteboard& pasteboard = watch_->pasteboard();
  const auto types = pasteboard.types();
  if (std::find(types.begin(), types.end(), Pasteboard::concealedType) != types.end()) {
    TavrelLogSink::emit("TavrelMac:clipboard skipped — concealed content");
    return;
  }
  auto text = pasteboard.readString();
  if (!text || text->empty()) return;
  main_.post([weak = weak_from_this(), text = std::move(*text)] {
    auto self = weak.lock();
    if (self && self->onOutboundText) self->onOutboundText(text);
  });
}

}  // namespace tavrel
