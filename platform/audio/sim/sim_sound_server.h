#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/sound_server.h"

namespace tavrel {

// A sound server in memory. Applications "play" through play(): the samples reach every
// running capture, and they reach the speakers (counted in audibleFrames()) unless the
// default output is a silent one. The default output is the configured one when it exists,
// else the first output. Callbacks run on the caller's thread, outside its lock.
class SimSoundServer final : public SoundServer {
 public:
  SimSoundServer();

  std::expected<std::unique_ptr<SoundCapture>, SoundServerError> captureDefaultOutput(
      SoundCaptureCallbacks callbacks) override;
  std::optional<std::string> defaultOutput() override;
  std::optional<std::string> configuredDefaultOutput() override;
  std::expected<void, SoundServerError> setConfiguredDefaultOutput(const std::optional<std::string>& name) override;
  std::expected<std::unique_ptr<SilentOutput>, SoundServerError> makeSilentOutput(
      const std::string& name, const std::string& description) override;
  void observeDefaultOutput(std::function<void(const std::optional<std::string>&)> observer) override;
  std::optional<std::string> defaultInput() override;
  std::optional<std::string> configuredDefaultInput() override;
  std::expected<void, SoundServerError> setConfiguredDefaultInput(const std::optional<std::string>& name) override;
  std::vector<std::string> inputs() override;
  bool isConnected() override;
  std::expected<std::unique_ptr<VirtualMicrophone>, SoundServerError> makeVirtualMicrophone(
      VirtualMicrophoneCallbacks callbacks) override;

  // The machine's side.
  void addOutput(const std::string& name);
  void removeOutput(const std::string& name);
  // Interleaved stereo samples played by an application now.
  void play(const std::vector<float>& interleaved, std::uint64_t hostTimeNanos);
  // Every running capture ends with `error` (as when the server goes away).
  void endCaptures(const SoundServerError& error);
  // Refuse the next calls of this kind with `error`; none lets them through again.
  void failCaptures(std::optional<SoundServerError> error);
  void failSilentOutputs(std::optional<SoundServerError> error);

  // The machine's microphones; "sim-microphone" is there from the start.
  void addInput(const std::string& name);
  void removeInput(const std::string& name);
  // The next virtual microphones are refused with `error`; none lets them through again.
  void failVirtualMicrophones(std::optional<SoundServerError> error);
  // The server goes away (false) or comes back.
  void setConnected(bool connected);
  // An application records `frames` samples from the virtual microphone, one cycle of the
  // server's clock: the device's clock moves on by `frames`. Empty when there is none.
  std::vector<float> recordMicrophone(std::size_t frames);
  // The application stops recording: the next record starts a new run of the device clock.
  void stopRecording();

  int runningCaptures() const;
  std::int64_t audibleFrames() const;
  std::vector<std::string> outputs() const;

 private:
  struct Capture;
  struct Microphone;
  class CaptureHandle;
  class SilentHandle;
  class MicrophoneHandle;
  std::optional<std::string> effectiveLocked() const;
  std::optional<std::string> effectiveInputLocked() const;
  void removeCapture(const std::shared_ptr<Capture>& capture);
  // Tells the observer when the effective default differs from `before`.
  void tellIfChanged(const std::optional<std::string>& before);

  mutable std::mutex mutex_;
  std::vector<std::string> outputs_;
  std::vector<std::string> silentOutputs_;
  std::optional<std::string> configured_;
  std::vector<std::shared_ptr<Capture>> captures_;
  std::optional<SoundServerError> captureFailure_;
  std::optional<SoundServerError> silentFailure_;
  std::int64_t audibleFrames_ = 0;
  std::vector<std::string> inputs_;
  std::optional<std::string> configuredInput_;
  std::shared_ptr<Microphone> microphone_;
  std::optional<SoundServerError> microphoneFailure_;
  bool connected_ = true;
  std::function<void(const std::optional<std::string>&)> observer_;
};

}  // namespace tavrel
