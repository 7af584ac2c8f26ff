#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrel {

// Why the sound server did not do what was asked.
struct SoundServerError {
  enum class Kind : std::uint8_t {
    unreachable,  // no sound server answers (not running, no socket)
    noPolicy,     // no session manager keeps the default output (nothing to follow or set)
    refused,      // the server turned the request down
    lost,         // the server went away, or the stream failed while running
    timedOut,     // the server did not answer in time
  };
  Kind kind = Kind::unreachable;
  std::string detail;
  bool operator==(const SoundServerError&) const = default;
};

// A sentence for people and logs: "the sound server is not running (…)".
std::string describe(const SoundServerError& error);

// A running capture of the default output's monitor; it stops when this is destroyed, and
// after that none of its callbacks runs again.
class SoundCapture {
 public:
  virtual ~SoundCapture() = default;
};

struct SoundCaptureCallbacks {
  // Interleaved float samples (full scale -1 ... 1, `SoundServer::captureChannels` a frame,
  // `SoundServer::captureRate` frames a second) and the monotonic time of the first one in
  // nanoseconds. Called on the server's thread; the span lives only for the call.
  std::function<void(std::span<const float> interleaved, std::uint64_t hostTimeNanos)> onSamples;
  // The capture ended on its own: the server went away, or it could not follow a change of
  // the default output. Called at most once, on the server's thread.
  std::function<void(const SoundServerError&)> onEnded;
};

// An output of ours that plays nowhere: what applications play into it reaches only its
// monitor. It is removed when this is destroyed, and with the connection when the process
// dies.
class SilentOutput {
 public:
  virtual ~SilentOutput() = default;
  virtual const std::string& name() const = 0;
};

// Our microphone in the sound server's graph: a source node that applications can record
// from and choose as their input. It is removed when this is destroyed, and with the
// connection when the process dies.
class VirtualMicrophone {
 public:
  virtual ~VirtualMicrophone() = default;
  // Its node name (what the default-input choice names).
  virtual const std::string& name() const = 0;
  // Whether an application records from it now.
  virtual bool isRunning() const = 0;
  // How the thread that runs its cycles is scheduled: its real-time priority, 0 for an
  // ordinary thread (the system refused more), none before the first cycle.
  virtual std::optional<int> cyclePriority() const = 0;
};

struct VirtualMicrophoneCallbacks {
  // The device's output side, once a cycle of the server's clock while anybody records: fill
  // `out` (mono, `SoundServer::microphoneRate`) with what is to be heard next, silence where
  // there is nothing. Called on the server's real-time thread: it must not block.
  std::function<void(std::span<float> out)> onPull;
};

// The desktop's sound server: one connection, on which the computer's sound is captured and
// our own nodes (the silent output; later a virtual microphone) are made. Outputs are named
// by their node names. Thread-safe.
class SoundServer {
 public:
  static constexpr std::uint32_t captureRate = 48'000;
  static constexpr std::uint32_t captureChannels = 2;

  static constexpr std::uint32_t microphoneRate = 48'000;
  // The virtual microphone's node name and the name people see.
  static constexpr const char* microphoneNodeName = "quolm.tavrel.audioplugin.device";
  static constexpr const char* microphoneDescription = "Tavrel Microphone";

  virtual ~SoundServer() = default;

  // Captures whatever the default output plays, following it when the default changes.
  virtual std::expected<std::unique_ptr<SoundCapture>, SoundServerError> captureDefaultOutput(
      SoundCaptureCallbacks callbacks) = 0;

  // The output that plays now (the one the session manager picked); none when there is none.
  virtual std::optional<std::string> defaultOutput() = 0;
  // The output a person (or we) chose as the default; none when nobody chose one.
  virtual std::optional<std::string> configuredDefaultOutput() = 0;
  // Chooses the default output, or with none leaves the choice to the session manager.
  virtual std::expected<void, SoundServerError> setConfiguredDefaultOutput(const std::optional<std::string>& name) = 0;

  virtual std::expected<std::unique_ptr<SilentOutput>, SoundServerError> makeSilentOutput(
      const std::string& name, const std::string& description) = 0;

  // Set once: told of each change of the output that plays now, on the server's thread.
  virtual void observeDefaultOutput(std::function<void(const std::optional<std::string>&)> observer) = 0;

  // The inputs (sources) as the default-output calls have it: the one that records now, the
  // one chosen, and choosing one (none leaves it to the session manager).
  virtual std::optional<std::string> defaultInput() = 0;
  virtual std::optional<std::string> configuredDefaultInput() = 0;
  virtual std::expected<void, SoundServerError> setConfiguredDefaultInput(const std::optional<std::string>& name) = 0;
  // The node names of every input there is now, ours included.
  virtual std::vector<std::string> inputs() = 0;

  // Whether the server still answers (the connection has not been lost).
  virtual bool isConnected() = 0;
  // Publishes the virtual microphone (`microphoneNodeName`); one at a time.
  virtual std::expected<std::unique_ptr<VirtualMicrophone>, SoundServerError> makeVirtualMicrophone(
      VirtualMicrophoneCallbacks callbacks) = 0;
};

enum class SoundServerKind : std::uint8_t { simulated, real };

// simulated: a SimSoundServer with one output, "sim-speakers". real: the PipeWire server at
// `remote` (a socket path), or when empty the session's (PIPEWIRE_REMOTE, XDG_RUNTIME_DIR); the
// error when none answers.
std::expected<std::shared_ptr<SoundServer>, SoundServerError> makeSoundServer(SoundServerKind kind,
                                                                             const std::string& remote = {});

}  // namespace tavrel
