#include "core/models/stored_list_decoding.h"

#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

std::string StoredListDecoding::unreadableKey(std::string_view key) { return std::string(key) + ".unreadable"; }

void StoredListDecoding::keepAside(ByteView data, std::string_view key, UserDefaults& defaults,
                                   std::string_view reason) {
  const std::string aside = unreadableKey(key);
  if (defaults.dataValue(aside)) {
    TavrelLogSink::emit("Tavrel: %@ — %@; an earlier unreadable copy is already kept", key, reason);
    return;
  }
  if (auto stored = defaults.setData(aside, data); !stored) {
    // Say so rather than claim a copy that does not exist.
    TavrelLogSink::emit("Tavrel: %@ — %@; could not keep the stored %d bytes as %@ (%@)", key, reason, data.size(),
                        aside, stored.error().description());
    return;
  }
  TavrelLogSink::emit("Tavrel: %@ — %@; kept the stored %d bytes as %@", key, reason, data.size(), aside);
}

}  // namespace tavrel
