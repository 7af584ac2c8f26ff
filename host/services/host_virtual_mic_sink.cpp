#include "host/services/host_virtual_mic_sink.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/media/aac_eld_encoder.h"
#include "core/protocol/tavrel_constants.h"

namespace tavrel {

// The PCM buffer between the sink's queue (which fills it) and the sound server's clock
// (which drains it): a fixed ring of mono samples, so the real-time side never allocates.
struct HostVirtualMicSink::Pcm {
  std::mutex mutex;
  std::vector<float> samples = std::vector<float>(maxPcmFrames);
  std::size_t head = 0;
  std::size_t count = 0;
  // Underruns count only once audio has started: silence before the first audio is expected.
  bool started = false;
  std::int64_t overruns = 0;
  std::int64_t underruns = 0;
  std::int64_t played = 0;

  void push(std::span<const float> block) {
    std::lock_guard lock(mutex);
    started = true;
    for (const float sample : block) {
      if (count == samples.size()) {
        head = (head + 1) % samples.size();
        --count;
        ++overruns;
      }
      samples[(head + count) % samples.size()] = sample;
      ++count;
    }
  }
  void pull(std::span<float> out) {
    std::lock_guard lock(mutex);
    const std::size_t taken = std::min(count, out.size());
    for (std::size_t i = 0; i < taken; ++i) out[i] = samples[(head + i) % samples.size()];
    head = (head + taken) % samples.size();
    count -= taken;
    played += static_cast<std::int64_t>(taken);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(taken), out.end(), 0.0f);
    if (started) underruns += static_cast<std::int64_t>(out.size() - taken);
  }
  void clear() {
    std::lock_guard lock(mutex);
    head = 0;
    count = 0;
    started = false;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return count;
  }
};

std::shared_ptr<HostVirtualMicSink> HostVirtualMicSink::make(Environment environment) {
  return std::shared_ptr<HostVirtualMicSink>(new HostVirtualMicSink(std::move(environment)));
}

HostVirtualMicSink::HostVirtualMicSink(Environment environment)
    : queue_(std::move(environment.queue)),
      server_(std::move(environment.server)),
      pcm_(std::make_shared<Pcm>()),
      feedTimer_(*queue_) {}

HostVirtualMicSink::~HostVirtualMicSink() {
  feedTimer_.cancel();
  device_.reset();
}

void HostVirtualMicSink::arm() {
  queue_->sync([this] { armOnQueue(); });
}

void HostVirtualMicSink::stop() {
  queue_->sync([this] { stopOnQueue(); });
}

void HostVirtualMicSink::resetStream() {
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->resetOnQueue();
  });
}

void HostVirtualMicSink::setFormat(const AudioStreamFormat& format) {
  queue_->post([weak = weak_from_this(), format] {
    if (auto self = weak.lock()) self->setFormatOnQueue(format);
  });
}

void HostVirtualMicSink::receive(const AudioBundle& bundle) {
  queue_->post([weak = weak_from_this(), bundle] {
    if (auto self = weak.lock()) self->receiveOnQueue(bundle);
  });
}

void HostVirtualMicSink::play(HostClientID /*client*/, const AudioBundle& bundle) { receive(bundle); }

// --- On the queue

void HostVirtualMicSink::armOnQueue() {
  requireOn(*queue_);
  if (armed_) return;
  // The device is ours to publish: found means the sound server made it.
  auto device = server_->makeVirtualMicrophone({.onPull = [pcm = pcm_](std::span<float> out) { pcm->pull(out); }});
  if (!device) {
    TavrelLogSink::emit("TavrelMac:micsink device — %@", describe(device.error()));
    fail(std::string(notAvailableReason));
    return;
  }
  device_ = std::move(*device);
  armed_ = true;
  TavrelLogSink::emit("TavrelMac:micsink armed — waiting for the first audio");
}

void HostVirtualMicSink::stopOnQueue() {
  requireOn(*queue_);
  if (!armed_ && !feeding_) return;
  feedTimer_.cancel();
  feeding_ = false;
  armed_ = false;
  device_.reset();
  resetOnQueue();
  format_.reset();
  TavrelLogSink::emit("TavrelMac:micsink stopped");
}

// The format is kept: the owner's format can reach the queue before the reset that its own
// owner change queued, and losing it would leave the microphone silent for good. The next
// audio builds a fresh decoder from it; a newer format replaces it.
void HostVirtualMicSink::resetOnQueue() {
  requireOn(*queue_);
  decoder_.reset();
  jitter_.reset();
  pcm_->clear();
  toldUndecodable_ = false;
}

void HostVirtualMicSink::setFormatOnQueue(const AudioStreamFormat& format) {
  requireOn(*queue_);
  decoder_.reset();
  format_.reset();
  toldUndecodable_ = false;
  const bool usable = format.codec == AacEldEncoder::fourCC && format.sampleRate == SoundServer::microphoneRate &&
                      (format.channels == 1 || format.channels == 2) && format.framesPerPacket > 0 &&
                      format.framesPerPacket <= 4096;
  if (!usable) {
    ++counters_.badFormats;
    TavrelLogSink::emit("TavrelMac:micsink format refused — %@ %u Hz %u ch", format.codecLabel(), format.sampleRate,
                        static_cast<unsigned>(format.channels));
    return;
  }
  auto decoder = AudioDecoder::makeAac(ByteView(format.magicCookie));
  if (!decoder) {
    ++counters_.badFormats;
    TavrelLogSink::emit("TavrelMac:micsink format refused — %@", decoder.error());
    return;
  }
  decoder_ = std::move(*decoder);
  format_ = format;
  jitter_.reset(format.bundleMillis());
}

void HostVirtualMicSink::receiveOnQueue(const AudioBundle& bundle) {
  requireOn(*queue_);
  if (!armed_ || !format_) {
    ++counters_.bundlesDropped;
    return;
  }
  jitter_.insert(bundle, queue_->clock().monotonicNow());
  if (!feeding_) startFeed();
}

void HostVirtualMicSink::startFeed() {
  feeding_ = true;
  TavrelLogSink::emit("TavrelMac:micsink first audio — feeding Tavrel Microphone");
  feedTimer_.schedule(0, feedInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->feed();
  });
}

// Tops the PCM buffer up to its target from the jitter buffer, one bundle at a time; while the
// jitter buffer fills, the device plays what is left and then silence.
void HostVirtualMicSink::feed() {
  requireOn(*queue_);
  if (!feeding_ || !format_) return;
  if (!decoder_) {
    auto decoder = AudioDecoder::makeAac(ByteView(format_->magicCookie));
    if (!decoder) return;  // accepted once by setFormat: not expected
    decoder_ = std::move(*decoder);
  }
  while (pcm_->size() < feedTargetFrames) {
    auto next = jitter_.next();
    if (next.kind == AudioJitterBuffer::Output::Kind::silence) return;
    if (next.kind == AudioJitterBuffer::Output::Kind::conceal) {
      const auto frames = static_cast<std::size_t>(format_->framesPerPacket) * TavrelConstants::audioPacketsPerBundle;
      mono_.assign(frames, 0.0f);
      pcm_->push(mono_);
      continue;
    }
    decodeInto(next.bundle);
  }
}

void HostVirtualMicSink::decodeInto(const AudioBundle& bundle) {
  const int channels = std::max(1, decoder_->channels());
  for (const Bytes& packet : bundle.packets) {
    decoded_.clear();
    if (auto decoded = decoder_->decode(ByteView(packet), decoded_); !decoded) {
      ++counters_.undecodable;
      if (!std::exchange(toldUndecodable_, true)) {
        TavrelLogSink::emit("TavrelMac:micsink packet dropped — %@", decoded.error());
      }
      continue;
    }
    mono_.resize(decoded_.size() / static_cast<std::size_t>(channels));
    for (std::size_t frame = 0; frame < mono_.size(); ++frame) {
      float sum = 0;
      for (int c = 0; c < channels; ++c) sum += decoded_[frame * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
      mono_[frame] = sum / static_cast<float>(channels);
    }
    pcm_->push(mono_);
  }
}

void HostVirtualMicSink::fail(const std::string& reason) {
  TavrelLogSink::emit("TavrelMac:micsink %@", reason);
  if (onFailure) onFailure(reason);
}

// --- For tests

HostVirtualMicSink::Counters HostVirtualMicSink::counters() {
  return queue_->sync([this] {
    Counters counters = counters_;
    const auto& jitter = jitter_.counters();
    counters.jitterDropped = jitter.over + jitter.late + jitter.duplicate;
    std::lock_guard lock(pcm_->mutex);
    counters.overruns = pcm_->overruns;
    counters.underruns = pcm_->underruns;
    counters.framesPlayed = pcm_->played;
    return counters;
  });
}

bool HostVirtualMicSink::isArmed() {
  return queue_->sync([this] { return armed_; });
}

bool HostVirtualMicSink::isFeeding() {
  return queue_->sync([this] { return feeding_; });
}

std::size_t HostVirtualMicSink::pcmFrames() { return pcm_->size(); }

std::int64_t HostVirtualMicSink::jitterBundles() {
  return queue_->sync([this] { return jitter_.bundleCount(); });
}

}  // namespace tavrel
