#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tavrel::testing {

// A PipeWire of a test's own: a session bus, pipewire and wireplumber with a private
// XDG_RUNTIME_DIR, HOME and configuration, so that nothing of the machine's sound (its cards,
// its daemons, its stored defaults) is met. It has two silent outputs, "test-speakers" (the
// default at start) and "test-headphones", and one silent input, "test-mic" (the default). The
// daemons end, by their pids, with the object.
class PrivatePipeWire {
 public:
  // Everything goes in `folder`, which must outlive the object.
  static std::expected<PrivatePipeWire, std::string> start(const std::filesystem::path& folder);

  // The server's socket: what a client is pointed at (PIPEWIRE_REMOTE).
  std::string remote() const { return (runtime_ / "pipewire-0").string(); }
  // Its session bus ("unix:path=...") and XDG_RUNTIME_DIR, for a compositor that joins it.
  const std::string& busAddress() const { return busAddress_; }
  const std::filesystem::path& runtimeDir() const { return runtime_; }
  // For a child that talks to this server (the host program, pw-play).
  EnvironmentOverrides environment() const;

  // The effective and the configured default output, as the session manager's metadata says.
  std::optional<std::string> defaultOutput() const;
  std::optional<std::string> configuredDefaultOutput() const;
  // The same for the input ("test-mic", a silent source, is the default at start).
  std::optional<std::string> defaultInput() const;
  std::optional<std::string> configuredDefaultInput() const;
  bool awaitDefaultInput(const std::string& name, double seconds = 10.0) const;
  // Waits (up to `seconds`) until the effective default output is `name`.
  bool awaitDefaultOutput(const std::string& name, double seconds = 10.0) const;
  // Waits (up to `seconds`) until there is an effective default output other than `name`.
  bool awaitDefaultOutputOtherThan(const std::string& name, double seconds = 10.0) const;
  // Whether a node of that name exists now.
  bool hasNode(const std::string& name) const;

  // The session manager alone: stopping it leaves the server without one.
  void stopSessionManager() { wireplumber_.stop(); }

 private:
  PrivatePipeWire(std::filesystem::path folder) : folder_(std::move(folder)), runtime_(folder_ / "run") {}
  std::optional<std::string> metadataValue(const std::string& key) const;

  std::filesystem::path folder_;
  std::filesystem::path runtime_;
  std::string busAddress_;
  ChildProcess bus_;
  ChildProcess pipewire_;
  ChildProcess wireplumber_;
};

// One private PipeWire for a whole test suite: start() from SetUpTestSuite, stop() from
// TearDownTestSuite; pipewire() is null when it could not start, and failure() says why.
class SuitePipeWire {
 public:
  void start();
  void stop();
  PrivatePipeWire* pipewire() const { return pipewire_.get(); }
  const std::string& failure() const { return failure_; }
  // The suite's own folder, for the files its tests write.
  std::filesystem::path folder() const { return folder_->path(); }

 private:
  std::unique_ptr<TempDir> folder_;
  std::unique_ptr<PrivatePipeWire> pipewire_;
  std::string failure_;
};

// The first channel of a 16-bit PCM WAV file, full scale 1; none when it is not one.
std::optional<std::vector<float>> readWavFirstChannel(const std::filesystem::path& file);

// A WAV file (16-bit PCM) with a sine tone of `hertz` at `amplitude` (full scale 1) in every
// channel.
void writeToneWav(const std::filesystem::path& file, double hertz, double seconds, double amplitude = 0.5,
                  int channels = 2, int sampleRate = 48'000);

}  // namespace tavrel::testing
