#include "host/services/host_mic_default_input_keeper.h"

#include <algorithm>

#include "core/logging/tavrel_log_sink.h"
#include "core/models/unicode_text.h"
#include "platform/storage/user_defaults.h"

namespace tavrel {

namespace {

std::string inputLabel(const std::optional<std::string>& name) {
  return name ? loggableText(*name, 128) : std::string("(automatic)");
}

}  // namespace

HostMicDefaultInputKeeper::HostMicDefaultInputKeeper(std::shared_ptr<SoundServer> server, UserDefaults& defaults)
    : server_(std::move(server)), defaults_(defaults) {}

void HostMicDefaultInputKeeper::claim() {
  const std::string ours = SoundServer::microphoneNodeName;
  // Only the first claim records what it replaces: a second would save our own microphone
  // and lose the person's for good. Stored before the default is taken, so a crash in
  // between still finds it.
  if (!defaults_.boolValue(claimedKey).value_or(false)) {
    auto before = server_->configuredDefaultInput();
    if (before == ours) before.reset();
    if (auto stored = defaults_.setString(beforeKey, before.value_or("")); !stored) {
      TavrelLogSink::emit("TavrelMac:mic default input claim not stored — the default stays");
      return;
    }
    (void)defaults_.setBool(claimedKey, true);
  }
  active = true;
  if (server_->configuredDefaultInput() == ours) return;
  if (auto set = server_->setConfiguredDefaultInput(ours); !set) {
    TavrelLogSink::emit("TavrelMac:mic default input claim failed — %@", describe(set.error()));
  }
}

void HostMicDefaultInputKeeper::restoreSaved(const std::string& reason) {
  active = false;
  const bool claimed = defaults_.boolValue(claimedKey).value_or(false);
  const auto stored = defaults_.stringValue(beforeKey);
  (void)defaults_.remove(beforeKey);
  (void)defaults_.remove(claimedKey);
  if (!claimed) return;
  const std::string ours = SoundServer::microphoneNodeName;
  // Only a default that is still ours is given back: a person who chose another input since
  // keeps it.
  if (server_->configuredDefaultInput() != ours && server_->defaultInput() != ours) return;
  std::optional<std::string> target;
  if (stored && !stored->empty() && *stored != ours) target = *stored;
  const auto inputs = server_->inputs();
  if (target && std::ranges::count(inputs, *target) == 0) target.reset();
  if (!target && stored && !stored->empty()) {
    // The saved input is gone: another one, else the session manager's own pick.
    const auto other = std::ranges::find_if(inputs, [&](const std::string& name) { return name != ours; });
    if (other != inputs.end()) target = *other;
  }
  if (std::ranges::none_of(inputs, [&](const std::string& name) { return name != ours; })) {
    TavrelLogSink::emit("TavrelMac:mic default — Tavrel Microphone is the default and there is no other input (%@)",
                        reason);
  }
  const auto set = server_->setConfiguredDefaultInput(target);
  TavrelLogSink::emit("TavrelMac:mic default restored → %@ (%@) status=%d", inputLabel(target), reason,
                      set ? 0 : static_cast<int>(set.error().kind) + 1);
}

void HostMicDefaultInputKeeper::restoreAtLaunch() {
  if (!defaults_.boolValue(claimedKey).value_or(false)) return;
  restoreSaved("launch");
}

}  // namespace tavrel
