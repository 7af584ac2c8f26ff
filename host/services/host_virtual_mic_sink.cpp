#include "host/services/host_virtual_mic_sink.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/media/aac_eld_encoder.h"
#include "core/protocol/tavrel_constants.h"
#include "platform/system/priority_inheriting_mutex.h"

namespace tavrel {

// Everything between the bundles that arrive and the samples the device takes, under one lock
// that each side holds only for a short step: a bundle's insertion, or one cycle's worth of
// pulls and decodes on the sound server's real-time thread. The lock lends the real-time
// thread's priority to an ordinary holder (the transport's thread, in the middle of an
// insertion), which a loaded machine would otherwise keep waiting, and the cycle with it, for
// tens of milliseconds: a gap in the owner's voice. The decoded samples are a fixed ring, so
// that thread never allocates for them.
struct HostVirtualMicSink::Playout {
  // 5 ms: the shortest fade to silence that is heard as a fade rather than a click.
  static constexpr std::size_t minFadeFrames = SoundServer::microphoneRate / 200;

  PriorityInheritingMutex mutex;
  bool armed = false;
  std::optional<AudioStreamFormat> format;
  std::unique_ptr<AudioDecoder> decoder;
  AudioJitterBuffer jitter{0};
  std::vector<float> samples = std::vector<float>(maxPcmFrames);
  std::size_t head = 0;
  std::size_t count = 0;
  // The first bundle since arming came; underruns count only from then.
  bool started = false;
  // The last block decoded (for concealment), and whether the next one fades in after a gap.
  std::vector<float> lastBlock;
  bool concealedOnce = false;
  bool fadeIn = false;
  // The next block follows a trim: it cross-fades from the last one.
  bool crossFade = false;
  bool toldUndecodable = false;
  std::vector<float> decoded;
  std::vector<float> mono;
  Counters counters;

  void clear() {
    jitter.reset();
    head = 0;
    count = 0;
    started = false;
    lastBlock.clear();
    concealedOnce = false;
    fadeIn = false;
    crossFade = false;
    toldUndecodable = false;
  }

  void push(std::span<const float> block) {
    for (const float sample : block) {
      if (count == samples.size()) {
        head = (head + 1) % samples.size();
        --count;
        ++counters.overruns;
      }
      samples[(head + count) % samples.size()] = sample;
      ++count;
    }
  }

  // The last block carried on past its end without a step: backwards, then forwards again,
  // and so on, each turn joining on where the one before ended.
  float continuation(std::size_t i) const {
    const std::size_t length = lastBlock.size();
    const std::size_t turn = i % (2 * length);
    return lastBlock[turn < length ? length - 1 - turn : turn - length];
  }

  // A decoded block into the ring, kept for a concealment. After a gap it fades in from
  // silence; after a trim (the bundles between the last block and this one were dropped) it
  // cross-fades from the last block carried on. Either ramp covers the whole block: the codec's
  // first block after a cut overlaps with what it decoded before it.
  void pushBlock(std::vector<float>& block) {
    const std::size_t ramp = block.size();
    if (fadeIn) {
      for (std::size_t i = 0; i < ramp; ++i) block[i] *= static_cast<float>(i) / static_cast<float>(ramp);
    } else if (crossFade && !lastBlock.empty()) {
      for (std::size_t i = 0; i < ramp; ++i) {
        const float weight = static_cast<float>(i + 1) / static_cast<float>(ramp);
        const float carried = continuation(i);
        block[i] = carried + (block[i] - carried) * weight;
      }
    }
    fadeIn = false;
    crossFade = false;
    push(block);
    lastBlock = block;
    concealedOnce = false;
  }

  // A bundle that never came: the last block carried on, fading to nothing; a second missing
  // one in a row is silence, and the audio after it fades in. However few frames are missing,
  // the fade takes at least `minFadeFrames`: a shorter one is itself a click. What the
  // concealment adds beyond the missing frames stays in the ring and plays first next cycle.
  void conceal() {
    conceal(static_cast<std::size_t>(format->framesPerPacket) * TavrelConstants::audioPacketsPerBundle);
  }
  void conceal(std::size_t missing) {
    const std::size_t frames = std::max(missing, minFadeFrames);
    mono.assign(frames, 0.0f);
    if (!concealedOnce && !lastBlock.empty()) {
      for (std::size_t i = 0; i < frames; ++i) {
        mono[i] = continuation(i) * (1.0f - static_cast<float>(i + 1) / static_cast<float>(frames));
      }
    }
    push(mono);
    concealedOnce = true;
    fadeIn = true;
  }

  void decode(const AudioBundle& bundle) {
    const int channels = std::max(1, decoder->channels());
    for (const Bytes& packet : bundle.packets) {
      decoded.clear();
      if (auto made = decoder->decode(ByteView(packet), decoded); !made) {
        ++counters.undecodable;
        if (!std::exchange(toldUndecodable, true)) TavrelLogSink::emit("TavrelMac:micsink packet dropped — %@", made.error());
        continue;
      }
      mono.resize(decoded.size() / static_cast<std::size_t>(channels));
      for (std::size_t frame = 0; frame < mono.size(); ++frame) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) {
          sum += decoded[frame * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
        }
        mono[frame] = sum / static_cast<float>(channels);
      }
      pushBlock(mono);
    }
  }

  // One cycle of the device: decodes what it needs from the jitter buffer, then hands it out.
  void pull(std::span<float> out) {
    std::lock_guard lock(mutex);
    while (count < out.size() && armed && format) {
      if (!decoder) {
        auto made = AudioDecoder::makeAac(ByteView(format->magicCookie));
        if (!made) break;  // accepted once by setFormat: not expected
        decoder = std::move(*made);
      }
      auto next = jitter.next();
      if (next.kind == AudioJitterBuffer::Output::Kind::silence) break;
      if (next.kind == AudioJitterBuffer::Output::Kind::conceal) {
        ++counters.concealed;
        conceal();
        continue;
      }
      crossFade = next.trimmedBefore > 0;
      decode(next.bundle);
    }
    const std::size_t real = std::min(count, out.size());
    const std::size_t missing = out.size() - real;
    // Too little for this cycle (the network stalled): the rest is concealed as a lost bundle
    // is, so the sound fades out rather than stopping on a step; counted as underruns.
    if (missing > 0 && started) {
      counters.underruns += static_cast<std::int64_t>(missing);
      if (format && !concealedOnce && !lastBlock.empty()) {
        conceal(missing);
      } else {
        fadeIn = true;
      }
    }
    const std::size_t given = std::min(count, out.size());
    for (std::size_t i = 0; i < given; ++i) out[i] = samples[(head + i) % samples.size()];
    head = (head + given) % samples.size();
    count -= given;
    counters.framesPlayed += static_cast<std::int64_t>(real);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(given), out.end(), 0.0f);
  }
};

std::shared_ptr<HostVirtualMicSink> HostVirtualMicSink::make(Environment environment) {
  return std::shared_ptr<HostVirtualMicSink>(new HostVirtualMicSink(std::move(environment)));
}

HostVirtualMicSink::HostVirtualMicSink(Environment environment)
    : queue_(std::move(environment.queue)),
      server_(std::move(environment.server)),
      playout_(std::make_shared<Playout>()) {}

HostVirtualMicSink::~HostVirtualMicSink() { device_.reset(); }

void HostVirtualMicSink::arm() {
  queue_->sync([this] { armOnQueue(); });
}

void HostVirtualMicSink::stop() {
  queue_->sync([this] { stopOnQueue(); });
}

void HostVirtualMicSink::resetStream() {
  // The format is kept: the owner's format can come before the reset its own owner change
  // asked for, and losing it would leave the microphone silent for good. The next audio builds
  // a fresh decoder from it; a newer format replaces it.
  std::lock_guard lock(playout_->mutex);
  playout_->decoder.reset();
  playout_->clear();
}

void HostVirtualMicSink::receive(const AudioBundle& bundle) {
  Playout& playout = *playout_;
  bool first = false;
  {
    std::lock_guard lock(playout.mutex);
    if (!playout.armed || !playout.format) {
      ++playout.counters.bundlesDropped;
      return;
    }
    playout.jitter.insert(bundle, queue_->clock().monotonicNow());
    first = !std::exchange(playout.started, true);
  }
  if (first) TavrelLogSink::emit("TavrelMac:micsink first audio — feeding Tavrel Microphone");
}

void HostVirtualMicSink::setOwner(std::optional<HostClientID> owner) {
  std::lock_guard lock(ownerLock_);
  owner_ = owner;
}

void HostVirtualMicSink::play(HostClientID client, const AudioBundle& bundle) {
  {
    std::lock_guard lock(ownerLock_);
    if (owner_ != client) return;
  }
  receive(bundle);
}

void HostVirtualMicSink::armOnQueue() {
  requireOn(*queue_);
  if (armed_) return;
  // The device is ours to publish: found means the sound server made it.
  auto device = server_->makeVirtualMicrophone(
      {.onPull = [playout = playout_](std::span<float> out) { playout->pull(out); }});
  if (!device) {
    TavrelLogSink::emit("TavrelMac:micsink device — %@", describe(device.error()));
    fail(std::string(notAvailableReason));
    return;
  }
  device_ = std::move(*device);
  armed_ = true;
  {
    std::lock_guard lock(playout_->mutex);
    playout_->armed = true;
  }
  TavrelLogSink::emit("TavrelMac:micsink armed — waiting for the first audio");
}

void HostVirtualMicSink::stopOnQueue() {
  requireOn(*queue_);
  if (!armed_) return;
  armed_ = false;
  {
    std::lock_guard lock(playout_->mutex);
    playout_->armed = false;
    playout_->format.reset();
    playout_->decoder.reset();
    playout_->clear();
  }
  device_.reset();
  TavrelLogSink::emit("TavrelMac:micsink stopped");
}

void HostVirtualMicSink::setFormat(const AudioStreamFormat& format) {
  // The decoder is made before the lock: the real-time side never waits for that.
  const bool usable = format.codec == AacEldEncoder::fourCC && format.sampleRate == SoundServer::microphoneRate &&
                      (format.channels == 1 || format.channels == 2) && format.framesPerPacket > 0 &&
                      format.framesPerPacket <= 4096;
  std::unique_ptr<AudioDecoder> decoder;
  std::optional<std::string> refused;
  if (!usable) {
    refused = format.codecLabel() + " " + std::to_string(format.sampleRate) + " Hz " +
              std::to_string(static_cast<unsigned>(format.channels)) + " ch";
  } else if (auto made = AudioDecoder::makeAac(ByteView(format.magicCookie)); !made) {
    refused = made.error();
  } else {
    decoder = std::move(*made);
  }
  std::lock_guard lock(playout_->mutex);
  Playout& playout = *playout_;
  playout.toldUndecodable = false;
  if (refused) {
    ++playout.counters.badFormats;
    playout.decoder.reset();
    playout.format.reset();
    TavrelLogSink::emit("TavrelMac:micsink format refused — %@", *refused);
    return;
  }
  playout.decoder = std::move(decoder);
  playout.format = format;
  playout.jitter.reset(format.bundleMillis());
}

void HostVirtualMicSink::fail(const std::string& reason) {
  TavrelLogSink::emit("TavrelMac:micsink %@", reason);
  if (onFailure) onFailure(reason);
}

// --- For tests

HostVirtualMicSink::Counters HostVirtualMicSink::counters() {
  std::lock_guard lock(playout_->mutex);
  Counters counters = playout_->counters;
  const auto& jitter = playout_->jitter.counters();
  counters.jitterDropped = jitter.over + jitter.late + jitter.duplicate;
  return counters;
}

bool HostVirtualMicSink::isArmed() {
  return queue_->sync([this] { return armed_; });
}

bool HostVirtualMicSink::isFeeding() {
  std::lock_guard lock(playout_->mutex);
  return playout_->started;
}

std::size_t HostVirtualMicSink::pcmFrames() {
  std::lock_guard lock(playout_->mutex);
  return playout_->count;
}

std::int64_t HostVirtualMicSink::jitterBundles() {
  std::lock_guard lock(playout_->mutex);
  return playout_->jitter.bundleCount();
}

double HostVirtualMicSink::jitterTargetMillis() {
  std::lock_guard lock(playout_->mutex);
  return playout_->jitter.targetMillis();
}

}  // namespace tavrel
