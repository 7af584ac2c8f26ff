#include "platform/audio/sim/sim_sound_server.h"

#include <algorithm>

#include "platform/audio/loopback_ring.h"

namespace tavrel {

struct SimSoundServer::Capture {
  SoundCaptureCallbacks callbacks;
};

class SimSoundServer::CaptureHandle final : public SoundCapture {
 public:
  CaptureHandle(SimSoundServer& server, std::shared_ptr<Capture> capture)
      : server_(server), capture_(std::move(capture)) {}
  ~CaptureHandle() override { server_.removeCapture(capture_); }

 private:
  SimSoundServer& server_;
  std::shared_ptr<Capture> capture_;
};

class SimSoundServer::SilentHandle final : public SilentOutput {
 public:
  SilentHandle(SimSoundServer& server, std::string name) : server_(server), name_(std::move(name)) {}
  ~SilentHandle() override { server_.removeOutput(name_); }
  const std::string& name() const override { return name_; }

 private:
  SimSoundServer& server_;
  std::string name_;
};

// The device: its ring and the clock of the current recording run.
struct SimSoundServer::Microphone {
  VirtualMicrophoneCallbacks callbacks;
  LoopbackRing ring;
  std::uint64_t sampleTime = 0;
  bool running = false;
};

class SimSoundServer::MicrophoneHandle final : public VirtualMicrophone {
 public:
  MicrophoneHandle(SimSoundServer& server, std::shared_ptr<Microphone> microphone)
      : server_(server), microphone_(std::move(microphone)), name_(microphoneNodeName) {}
  ~MicrophoneHandle() override {
    std::lock_guard lock(server_.mutex_);
    if (server_.microphone_ == microphone_) server_.microphone_.reset();
    std::erase(server_.inputs_, name_);
  }
  const std::string& name() const override { return name_; }
  bool isRunning() const override {
    std::lock_guard lock(server_.mutex_);
    return microphone_->running;
  }
  // Its cycles run on whichever ordinary thread records.
  std::optional<int> cyclePriority() const override {
    std::lock_guard lock(server_.mutex_);
    return microphone_->sampleTime > 0 ? std::make_optional(0) : std::nullopt;
  }

 private:
  SimSoundServer& server_;
  std::shared_ptr<Microphone> microphone_;
  std::string name_;
};

SimSoundServer::SimSoundServer() : outputs_{"sim-speakers"}, inputs_{"sim-microphone"} {}

std::optional<std::string> SimSoundServer::effectiveInputLocked() const {
  if (configuredInput_ && std::ranges::count(inputs_, *configuredInput_) > 0) return configuredInput_;
  if (inputs_.empty()) return std::nullopt;
  return inputs_.front();
}

std::optional<std::string> SimSoundServer::defaultInput() {
  std::lock_guard lock(mutex_);
  return effectiveInputLocked();
}

std::optional<std::string> SimSoundServer::configuredDefaultInput() {
  std::lock_guard lock(mutex_);
  return configuredInput_;
}

std::expected<void, SoundServerError> SimSoundServer::setConfiguredDefaultInput(const std::optional<std::string>& name) {
  std::lock_guard lock(mutex_);
  configuredInput_ = name;
  return {};
}

std::vector<std::string> SimSoundServer::inputs() {
  std::lock_guard lock(mutex_);
  return inputs_;
}

std::expected<std::unique_ptr<VirtualMicrophone>, SoundServerError> SimSoundServer::makeVirtualMicrophone(
    VirtualMicrophoneCallbacks callbacks) {
  std::lock_guard lock(mutex_);
  if (microphoneFailure_) return std::unexpected(*microphoneFailure_);
  if (microphone_) return std::unexpected(SoundServerError{SoundServerError::Kind::refused, "the microphone exists"});
  microphone_ = std::make_shared<Microphone>();
  microphone_->callbacks = std::move(callbacks);
  inputs_.emplace_back(microphoneNodeName);
  return std::make_unique<MicrophoneHandle>(*this, microphone_);
}

bool SimSoundServer::isConnected() {
  std::lock_guard lock(mutex_);
  return connected_;
}

void SimSoundServer::setConnected(bool connected) {
  std::lock_guard lock(mutex_);
  connected_ = connected;
}

void SimSoundServer::addInput(const std::string& name) {
  std::lock_guard lock(mutex_);
  inputs_.push_back(name);
}

void SimSoundServer::removeInput(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::erase(inputs_, name);
}

void SimSoundServer::failVirtualMicrophones(std::optional<SoundServerError> error) {
  std::lock_guard lock(mutex_);
  microphoneFailure_ = std::move(error);
}

std::vector<float> SimSoundServer::recordMicrophone(std::size_t frames) {
  std::shared_ptr<Microphone> microphone;
  {
    std::lock_guard lock(mutex_);
    microphone = microphone_;
    if (!microphone) return {};
    if (!microphone->running) {
      microphone->running = true;
      microphone->sampleTime = 0;
      microphone->ring.clear();
    }
  }
  // As the real server does: the output side is written for this cycle's time, and the input
  // side reads the same time back.
  std::vector<float> played(frames, 0.0f);
  if (microphone->callbacks.onPull) microphone->callbacks.onPull(played);
  microphone->ring.write(microphone->sampleTime, played);
  std::vector<float> heard(frames, 0.0f);
  microphone->ring.read(microphone->sampleTime, heard);
  microphone->sampleTime += frames;
  return heard;
}

void SimSoundServer::stopRecording() {
  std::lock_guard lock(mutex_);
  if (microphone_) microphone_->running = false;
}

std::optional<std::string> SimSoundServer::effectiveLocked() const {
  if (configured_ && std::ranges::count(outputs_, *configured_) > 0) return configured_;
  if (outputs_.empty()) return std::nullopt;
  return outputs_.front();
}

std::expected<std::unique_ptr<SoundCapture>, SoundServerError> SimSoundServer::captureDefaultOutput(
    SoundCaptureCallbacks callbacks) {
  std::lock_guard lock(mutex_);
  if (captureFailure_) return std::unexpected(*captureFailure_);
  auto capture = std::make_shared<Capture>(Capture{std::move(callbacks)});
  captures_.push_back(capture);
  return std::make_unique<CaptureHandle>(*this, std::move(capture));
}

void SimSoundServer::removeCapture(const std::shared_ptr<Capture>& capture) {
  std::lock_guard lock(mutex_);
  std::erase(captures_, capture);
}

std::optional<std::string> SimSoundServer::defaultOutput() {
  std::lock_guard lock(mutex_);
  return effectiveLocked();
}

std::optional<std::string> SimSoundServer::configuredDefaultOutput() {
  std::lock_guard lock(mutex_);
  return configured_;
}

std::expected<void, SoundServerError> SimSoundServer::setConfiguredDefaultOutput(const std::optional<std::string>& name) {
  std::optional<std::string> before;
  {
    std::lock_guard lock(mutex_);
    before = effectiveLocked();
    configured_ = name;
  }
  tellIfChanged(before);
  return {};
}

std::expected<std::unique_ptr<SilentOutput>, SoundServerError> SimSoundServer::makeSilentOutput(
    const std::string& name, const std::string& /*description*/) {
  std::optional<std::string> before;
  {
    std::lock_guard lock(mutex_);
    if (silentFailure_) return std::unexpected(*silentFailure_);
    if (std::ranges::count(outputs_, name) > 0) {
      return std::unexpected(SoundServerError{SoundServerError::Kind::refused, "an output named " + name + " exists"});
    }
    before = effectiveLocked();
    outputs_.push_back(name);
    silentOutputs_.push_back(name);
  }
  tellIfChanged(before);
  return std::make_unique<SilentHandle>(*this, name);
}

void SimSoundServer::observeDefaultOutput(std::function<void(const std::optional<std::string>&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void SimSoundServer::addOutput(const std::string& name) {
  std::optional<std::string> before;
  {
    std::lock_guard lock(mutex_);
    before = effectiveLocked();
    outputs_.push_back(name);
  }
  tellIfChanged(before);
}

void SimSoundServer::removeOutput(const std::string& name) {
  std::optional<std::string> before;
  {
    std::lock_guard lock(mutex_);
    before = effectiveLocked();
    std::erase(outputs_, name);
    std::erase(silentOutputs_, name);
  }
  tellIfChanged(before);
}

void SimSoundServer::tellIfChanged(const std::optional<std::string>& before) {
  std::optional<std::string> now;
  std::function<void(const std::optional<std::string>&)> observer;
  {
    std::lock_guard lock(mutex_);
    now = effectiveLocked();
    observer = observer_;
  }
  if (now != before && observer) observer(now);
}

void SimSoundServer::play(const std::vector<float>& interleaved, std::uint64_t hostTimeNanos) {
  std::vector<std::shared_ptr<Capture>> captures;
  {
    std::lock_guard lock(mutex_);
    const auto playing = effectiveLocked();
    if (!playing) return;
    if (std::ranges::count(silentOutputs_, *playing) == 0) {
      audibleFrames_ += static_cast<std::int64_t>(interleaved.size() / captureChannels);
    }
    captures = captures_;
  }
  for (const auto& capture : captures) {
    if (capture->callbacks.onSamples) capture->callbacks.onSamples(interleaved, hostTimeNanos);
  }
}

void SimSoundServer::endCaptures(const SoundServerError& error) {
  std::vector<std::shared_ptr<Capture>> captures;
  {
    std::lock_guard lock(mutex_);
    captures.swap(captures_);
  }
  for (const auto& capture : captures) {
    if (capture->callbacks.onEnded) capture->callbacks.onEnded(error);
  }
}

void SimSoundServer::failCaptures(std::optional<SoundServerError> error) {
  std::lock_guard lock(mutex_);
  captureFailure_ = std::move(error);
}

void SimSoundServer::failSilentOutputs(std::optional<SoundServerError> error) {
  std::lock_guard lock(mutex_);
  silentFailure_ = std::move(error);
}

int SimSoundServer::runningCaptures() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(captures_.size());
}

std::int64_t SimSoundServer::audibleFrames() const {
  std::lock_guard lock(mutex_);
  return audibleFrames_;
}

std::vector<std::string> SimSoundServer::outputs() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

}  // namespace tavrel
