#pragma once

#include <expected>
#include <memory>

#include "platform/audio/sound_server.h"

namespace tavrel {

// The session's PipeWire server, on one connection with its own thread loop: every callback
// runs on that loop's thread, and no call waits on the caller's main thread for more than a
// short round trip (2 s at worst, when the server hangs). The default output is WirePlumber's
// "default" metadata ("default.audio.sink", "default.configured.audio.sink"); the capture is a
// stream that asks to be linked to the default sink's monitor, so the session manager moves it
// when the default changes. The default input is the same metadata's "default.audio.source"
// and "default.configured.audio.source".
class PipeWireSoundServer final : public SoundServer, public std::enable_shared_from_this<PipeWireSoundServer> {
 public:
  // Connects (to the socket `remote`, or when empty the session's server) and reads the
  // default output; the error when no server answers.
  static std::expected<std::shared_ptr<SoundServer>, SoundServerError> connect(const std::string& remote);
  ~PipeWireSoundServer() override;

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
  // An Audio/Source node, mono float at 48 kHz, fed through a loopback ring on the graph's
  // clock; the device's properties are node properties that any reader of the graph sees.
  std::expected<std::unique_ptr<VirtualMicrophone>, SoundServerError> makeVirtualMicrophone(
      VirtualMicrophoneCallbacks callbacks) override;

  struct Connection;

 private:
  explicit PipeWireSoundServer(std::shared_ptr<Connection> connection);
  std::shared_ptr<Connection> connection_;
};

}  // namespace tavrel
