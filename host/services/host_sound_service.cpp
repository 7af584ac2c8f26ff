#include "host/services/host_sound_service.h"

#include <optional>
#include <utility>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/media/aac_eld_encoder.h"
#include "core/protocol/tavrel_constants.h"
#include "platform/storage/user_defaults.h"

namespace tavrel {

namespace {

constexpr std::string_view kSoundStartFailure = "Tavrel couldn’t start Computer Sound on this computer. ";
constexpr std::string_view kSoundChangedFailure =
    "Computer Sound stopped when this computer changed its sound output. ";
constexpr std::string_view kMuteStartFailure = "Keep This Computer Silent couldn’t start on this computer. ";
constexpr std::string_view kMuteChangedFailure =
    "Keep This Computer Silent stopped when this computer changed its sound output. ";

std::string soundReason(std::string_view lead, const std::string& detail) { return std::string(lead) + detail; }

std::string outputLabel(const std::optional<std::string>& name) { return name ? *name : std::string("(automatic)"); }

}  // namespace

struct HostSoundService::Listener {
  AudioProfile profile = AudioProfile::standard;
  AacEldEncoder encoder;
  std::uint32_t sequence = 0;
  // The stream frame at which this encoder's input begins.
  std::uint64_t startFrame = 0;
  std::uint64_t packetsMade = 0;
  std::uint64_t bundleFirstPacket = 0;
  std::vector<Bytes> packets;
  std::vector<float> mono;
};

// What the sound server's thread reaches: posts onto the queue while it exists, and a count
// of blocks posted but not yet taken.
struct HostSoundService::Inlet {
  WeakExecutor queue;
  std::weak_ptr<HostSoundService> service;
  std::atomic<int> pending{0};
  std::atomic<bool> toldDropping{false};
};

std::shared_ptr<HostSoundService> HostSoundService::make(Environment environment) {
  std::shared_ptr<HostSoundService> service(new HostSoundService(std::move(environment)));
  service->inlet_ = std::make_shared<Inlet>();
  service->inlet_->queue = service->queue_->weak();
  service->inlet_->service = service;
  service->server_->observeDefaultOutput([inlet = service->inlet_](const std::optional<std::string>& name) {
    inlet->queue.post([inlet, name] {
      if (auto self = inlet->service.lock()) self->defaultOutputChanged(name);
    });
  });
  return service;
}

HostSoundService::HostSoundService(Environment environment)
    : queue_(std::move(environment.queue)), server_(std::move(environment.server)), defaults_(environment.defaults) {}

HostSoundService::~HostSoundService() {
  capture_.reset();
  // Gone without a shutdown: the speakers get their output back all the same.
  if (muteHeld_) {
    putBackDefault(defaults_.stringValue(beforeKey), "the service ended");
    silent_.reset();
    (void)defaults_.remove(claimedKey);
    (void)defaults_.remove(beforeKey);
  }
}

// --- Listeners

void HostSoundService::setListening(bool on, HostClientID client, bool reduced) {
  queue_->post([weak = weak_from_this(), on, client, reduced] {
    auto self = weak.lock();
    if (!self) return;
    if (on) {
      self->addListener(client, reduced);
    } else {
      self->removeListener(client);
    }
  });
}

void HostSoundService::setReducedProfile(bool reduced, HostClientID client) {
  queue_->post([weak = weak_from_this(), reduced, client] {
    if (auto self = weak.lock()) self->applyProfile(client, reduced);
  });
}

void HostSoundService::addListener(HostClientID client, bool reduced) {
  requireOn(*queue_);
  if (listeners_.contains(client)) {
    applyProfile(client, reduced);
    return;
  }
  if (listeners_.size() >= maxListeners) {
    if (onFailure) onFailure(client, soundReason(kSoundStartFailure, "Too many devices are listening."));
    return;
  }
  const AudioProfile profile = reduced ? AudioProfile::reduced : AudioProfile::standard;
  auto encoder = AacEldEncoder::make(static_cast<std::uint8_t>(channelCount(profile)), bitrate(profile));
  if (!encoder) {
    if (onFailure) onFailure(client, soundReason(kSoundStartFailure, std::string(describe(encoder.error()))));
    return;
  }
  auto [at, added] = listeners_.emplace(client, Listener{.profile = profile, .encoder = std::move(*encoder)});
  at->second.startFrame = streamFrames_;
  TavrelLogSink::emit("TavrelMac:client=%@ audio %@ (listeners=%d muteHeld=%d)", client.shortID(), std::string("on"),
                      static_cast<int>(listeners_.size()), muteHeld_ ? 1 : 0);
  if (onFormat) onFormat(client, at->second.encoder.format());
  ensureCapture();
}

void HostSoundService::removeListener(HostClientID client) {
  requireOn(*queue_);
  if (listeners_.erase(client) == 0) return;
  TavrelLogSink::emit("TavrelMac:client=%@ audio %@ (listeners=%d muteHeld=%d)", client.shortID(), std::string("off"),
                      static_cast<int>(listeners_.size()), muteHeld_ ? 1 : 0);
  if (listeners_.empty()) stopCapture();
}

void HostSoundService::applyProfile(HostClientID client, bool reduced) {
  requireOn(*queue_);
  const auto found = listeners_.find(client);
  if (found == listeners_.end()) return;
  const AudioProfile profile = reduced ? AudioProfile::reduced : AudioProfile::standard;
  Listener& listener = found->second;
  if (listener.profile == profile) return;
  auto encoder = AacEldEncoder::make(static_cast<std::uint8_t>(channelCount(profile)), bitrate(profile));
  if (!encoder) return;
  listener.profile = profile;
  listener.encoder = std::move(*encoder);
  listener.packets.clear();
  listener.packetsMade = 0;
  listener.startFrame = streamFrames_;
  TavrelLogSink::emit("TavrelMac:client=%@ audio profile %@ %d ch %d bps", client.shortID(),
                      std::string(reduced ? "reduced" : "standard"), static_cast<int>(channelCount(profile)),
                      static_cast<int>(listener.encoder.format().bitrate));
  if (onFormat) onFormat(client, listener.encoder.format());
}

// --- Capture

bool HostSoundService::ensureCapture() {
  requireOn(*queue_);
  if (capture_) return true;
  const std::uint64_t generation = ++captureGeneration_;
  auto inlet = inlet_;
  SoundCaptureCallbacks callbacks{
      .onSamples =
          [inlet, generation](std::span<const float> samples, std::uint64_t hostTimeNanos) {
            if (inlet->pending.fetch_add(1) >= maxPendingBlocks) {
              inlet->pending.fetch_sub(1);
              if (!inlet->toldDropping.exchange(true)) {
                TavrelLogSink::emit("TavrelMac:audio queue behind — captured sound dropped");
              }
              return;
            }
            std::vector<float> copy(samples.begin(), samples.end());
            const bool posted = inlet->queue.post([inlet, generation, copy = std::move(copy), hostTimeNanos] {
              inlet->pending.fetch_sub(1);
              if (auto self = inlet->service.lock()) self->deliver(generation, copy, hostTimeNanos);
            });
            if (!posted) inlet->pending.fetch_sub(1);
          },
      .onEnded =
          [inlet, generation](const SoundServerError& error) {
            inlet->queue.post([inlet, generation, error] {
              if (auto self = inlet->service.lock()) self->captureEnded(generation, error);
            });
          }};
  auto capture = server_->captureDefaultOutput(std::move(callbacks));
  if (!capture) {
    failEveryListener(soundReason(kSoundStartFailure, describe(capture.error())));
    return false;
  }
  capture_ = std::move(*capture);
  streamFrames_ = 0;
  blockFrame_ = 0;
  blockHostNanos_ = 0;
  for (auto& [client, listener] : listeners_) listener.startFrame = 0;
  TavrelLogSink::emit("TavrelMac:audio capture started (default output %@)", outputLabel(server_->defaultOutput()));
  return true;
}

void HostSoundService::stopCapture() {
  requireOn(*queue_);
  if (!capture_) return;
  capture_.reset();
  ++captureGeneration_;
  TavrelLogSink::emit("TavrelMac:audio capture stopped");
}

void HostSoundService::captureEnded(std::uint64_t generation, const SoundServerError& error) {
  requireOn(*queue_);
  if (generation != captureGeneration_ || !capture_) return;
  failEveryListener(soundReason(kSoundChangedFailure, describe(error)));
}

void HostSoundService::failEveryListener(const std::string& reason) {
  requireOn(*queue_);
  std::vector<HostClientID> former;
  for (const auto& [client, listener] : listeners_) former.push_back(client);
  listeners_.clear();
  stopCapture();
  TavrelLogSink::emit("TavrelMac:audio failed — %@ (listeners=%d)", reason, static_cast<int>(former.size()));
  for (const auto& client : former) {
    if (onFailure) onFailure(client, reason);
  }
}

void HostSoundService::deliver(std::uint64_t generation, const std::vector<float>& samples,
                               std::uint64_t hostTimeNanos) {
  requireOn(*queue_);
  if (generation != captureGeneration_ || !capture_) return;
  blockFrame_ = streamFrames_;
  blockHostNanos_ = hostTimeNanos;
  for (auto& [client, listener] : listeners_) encodeFor(client, listener, samples);
  streamFrames_ += samples.size() / SoundServer::captureChannels;
}

void HostSoundService::encodeFor(HostClientID client, Listener& listener, const std::vector<float>& samples) {
  std::span<const float> input = samples;
  if (listener.profile == AudioProfile::reduced) {
    listener.mono.resize(samples.size() / 2);
    for (std::size_t i = 0; i < listener.mono.size(); ++i) {
      listener.mono[i] = 0.5f * (samples[2 * i] + samples[2 * i + 1]);
    }
    input = listener.mono;
  }
  std::vector<Bytes> made;
  listener.encoder.encode(input, made);
  for (auto& packet : made) {
    if (listener.packets.empty()) listener.bundleFirstPacket = listener.packetsMade;
    listener.packets.push_back(std::move(packet));
    ++listener.packetsMade;
    if (listener.packets.size() < static_cast<std::size_t>(TavrelConstants::audioPacketsPerBundle)) continue;
    const auto firstFrame = static_cast<std::int64_t>(listener.startFrame + listener.bundleFirstPacket *
                                                                                AacEldEncoder::framesPerPacket);
    const std::int64_t offsetNanos =
        (firstFrame - static_cast<std::int64_t>(blockFrame_)) * 1'000'000'000LL / SoundServer::captureRate;
    AudioBundle bundle{.sequence = listener.sequence++,
                       .hostTimeNanos = static_cast<std::uint64_t>(
                           std::max<std::int64_t>(0, static_cast<std::int64_t>(blockHostNanos_) + offsetNanos)),
                       .packets = std::move(listener.packets)};
    listener.packets.clear();
    if (onBundle) onBundle(client, bundle);
  }
}

// --- Keep Mac Silent

void HostSoundService::setMuteHeld(bool held) {
  queue_->post([weak = weak_from_this(), held] {
    auto self = weak.lock();
    if (!self) return;
    if (held) {
      self->hold();
    } else {
      self->release(true);
    }
  });
}

void HostSoundService::hold() {
  requireOn(*queue_);
  if (muteHeld_) return;
  auto before = server_->configuredDefaultOutput();
  if (before == silentOutputName) before.reset();
  const auto fail = [this](const std::string& detail) {
    (void)defaults_.remove(claimedKey);
    (void)defaults_.remove(beforeKey);
    TavrelLogSink::emit("TavrelMac:audio mute failed — %@", detail);
    if (onMuteChanged) onMuteChanged(false, soundReason(kMuteStartFailure, detail));
  };
  // Stored before anything changes, so that a crash from here on still finds it.
  if (auto stored = defaults_.setString(beforeKey, before.value_or("")); !stored) {
    fail("Its sound settings could not be saved: " + stored.error().description());
    return;
  }
  if (auto stored = defaults_.setBool(claimedKey, true); !stored) {
    fail("Its sound settings could not be saved: " + stored.error().description());
    return;
  }
  auto silent = server_->makeSilentOutput(silentOutputName, silentOutputDescription);
  if (!silent) {
    fail(describe(silent.error()));
    return;
  }
  silent_ = std::move(*silent);
  if (auto chosen = server_->setConfiguredDefaultOutput(std::string(silentOutputName)); !chosen) {
    silent_.reset();
    fail(describe(chosen.error()));
    return;
  }
  muteHeld_ = true;
  silentWasDefault_ = server_->defaultOutput() == silentOutputName;
  TavrelLogSink::emit("TavrelMac:audio mute held — default output %@ → %@", outputLabel(before),
                      std::string(silentOutputName));
}

void HostSoundService::release(bool restoreDefault) {
  requireOn(*queue_);
  if (!muteHeld_) return;
  muteHeld_ = false;
  silentWasDefault_ = false;
  if (restoreDefault) putBackDefault(defaults_.stringValue(beforeKey), "mute released");
  silent_.reset();
  (void)defaults_.remove(claimedKey);
  (void)defaults_.remove(beforeKey);
}

void HostSoundService::putBackDefault(const std::optional<std::string>& before, const char* why) {
  // A default a person picked meanwhile stays theirs.
  if (server_->configuredDefaultOutput() != silentOutputName) return;
  std::optional<std::string> target = before;
  if (target && target->empty()) target.reset();
  const auto put = server_->setConfiguredDefaultOutput(target);
  TavrelLogSink::emit("TavrelMac:audio default output restored → %@ (%@)%@", outputLabel(target), std::string(why),
                      put ? std::string() : " failed: " + describe(put.error()));
}

void HostSoundService::defaultOutputChanged(const std::optional<std::string>& name) {
  requireOn(*queue_);
  if (!muteHeld_) return;
  if (name == silentOutputName) {
    silentWasDefault_ = true;
    return;
  }
  if (!silentWasDefault_) return;
  const std::string detail = "The sound output is now " + outputLabel(name) + ".";
  TavrelLogSink::emit("TavrelMac:audio mute lost — default output %@", outputLabel(name));
  release(true);
  if (onMuteChanged) onMuteChanged(false, soundReason(kMuteChangedFailure, detail));
}

void HostSoundService::restoreAtLaunch() {
  queue_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->muteHeld_) return;
    if (self->defaults_.boolValue(claimedKey) != true) return;
    self->putBackDefault(self->defaults_.stringValue(beforeKey), "left taken by the previous run");
    (void)self->defaults_.remove(claimedKey);
    (void)self->defaults_.remove(beforeKey);
  });
}

// --- Shutdown and probes

bool HostSoundService::canCapture() const { return server_ && server_->isConnected(); }

void HostSoundService::shutdown() {
  queue_->sync([this] {
    stopCapture();
    listeners_.clear();
    release(true);
  });
}

int HostSoundService::listenerCount() {
  return queue_->sync([this] { return static_cast<int>(listeners_.size()); });
}

bool HostSoundService::isCapturing() {
  return queue_->sync([this] { return capture_ != nullptr; });
}

bool HostSoundService::isMuteHeld() {
  return queue_->sync([this] { return muteHeld_; });
}

}  // namespace tavrel
