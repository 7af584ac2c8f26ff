#include "tests/support/private_pipewire.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numbers>
#include <regex>
#include <vector>

#include "tests/support/pump.h"

namespace tavrel::testing {

namespace {

using SteadyClock = std::chrono::steady_clock;

void writeFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// The daemons reach a state (a socket, a metadata value) without printing a line for it: the
// test waits for the state itself.
template <class Ready>
bool awaitState(double seconds, Ready ready) {
  return waitUntil(ready, std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds)));
}

void putLittleEndian(std::ofstream& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::expected<PrivatePipeWire, std::string> PrivatePipeWire::start(const std::filesystem::path& folder) {
  for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "pw-metadata"}) {
    if (!programPath(program)) return std::unexpected(std::string(program) + " is not installed");
  }
  PrivatePipeWire server(folder);
  std::filesystem::create_directories(server.runtime_);
  std::filesystem::permissions(server.runtime_, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(folder / "home");
  writeFile(folder / "config/pipewire/pipewire.conf.d/test-outputs.conf", R"(context.objects = [
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = "test-speakers" node.description = "Test speakers"
             media.class = Audio/Sink audio.position = [ FL FR ] audio.rate = 48000 priority.session = 2000 } }
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = "test-headphones" node.description = "Test headphones"
             media.class = Audio/Sink audio.position = [ FL FR ] audio.rate = 48000 priority.session = 1000 } }
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = "test-mic" node.description = "Test microphone"
             media.class = Audio/Source/Virtual audio.position = [ MONO ] audio.rate = 48000
             priority.session = 2000 } }
]
)");
  // No sound cards, cameras or Bluetooth of the machine's.
  writeFile(folder / "config/wireplumber/main.lua.d/51-test-only.lua",
            "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n");
  writeFile(folder / "config/wireplumber/bluetooth.lua.d/51-test-only.lua", "bluez_monitor.enabled = false\n");

  const auto busSocket = server.runtime_ / "bus";
  auto bus = startAndAwaitReadyLine({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog",
                                     "--address=unix:path=" + busSocket.string(), "--print-address"},
                                    10.0);
  if (!bus) return std::unexpected("the session bus did not start");
  server.bus_ = std::move(bus->process);
  server.busAddress_ = "unix:path=" + busSocket.string();

  auto pipewire = ChildProcess::start({"pipewire"}, server.environment());
  if (!pipewire) return std::unexpected("pipewire did not start");
  server.pipewire_ = std::move(*pipewire);
  if (!awaitState(10.0, [&] { return std::filesystem::exists(server.remote()); })) {
    return std::unexpected("pipewire made no socket");
  }
  auto wireplumber = ChildProcess::start({"wireplumber"}, server.environment());
  if (!wireplumber) return std::unexpected("wireplumber did not start");
  server.wireplumber_ = std::move(*wireplumber);
  if (!server.awaitDefaultOutput("test-speakers")) return std::unexpected("wireplumber picked no default output");
  if (!server.awaitDefaultInput("test-mic")) return std::unexpected("wireplumber picked no default input");
  return server;
}

EnvironmentOverrides PrivatePipeWire::environment() const {
  return {"XDG_RUNTIME_DIR=" + runtime_.string(),
          "HOME=" + (folder_ / "home").string(),
          "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
          "XDG_STATE_HOME=" + (folder_ / "state").string(),
          "XDG_DATA_HOME=" + (folder_ / "data").string(),
          "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
          "PIPEWIRE_REMOTE=" + remote(),
          "PIPEWIRE_LOG_SYSTEMD=false",
          "DISABLE_RTKIT=1"};
}

std::optional<std::string> PrivatePipeWire::metadataValue(const std::string& key) const {
  const auto result = runCommand({"pw-metadata", "-n", "default", "0", key}, environment(), 5.0);
  if (result.exitCode != 0) return std::nullopt;
  static const std::regex value(R"(value:'\{\s*"name"\s*:\s*"([^"]*)\"\s*\}')");
  std::smatch match;
  if (!std::regex_search(result.output, match, value)) return std::nullopt;
  return match[1].str();
}

std::optional<std::string> PrivatePipeWire::defaultOutput() const { return metadataValue("default.audio.sink"); }

std::optional<std::string> PrivatePipeWire::configuredDefaultOutput() const {
  return metadataValue("default.configured.audio.sink");
}

std::optional<std::string> PrivatePipeWire::defaultInput() const { return metadataValue("default.audio.source"); }

std::optional<std::string> PrivatePipeWire::configuredDefaultInput() const {
  return metadataValue("default.configured.audio.source");
}

bool PrivatePipeWire::awaitDefaultInput(const std::string& name, double seconds) const {
  return awaitState(seconds, [&] { return defaultInput() == name; });
}

bool PrivatePipeWire::awaitDefaultOutput(const std::string& name, double seconds) const {
  return awaitState(seconds, [&] { return defaultOutput() == name; });
}

bool PrivatePipeWire::awaitDefaultOutputOtherThan(const std::string& name, double seconds) const {
  return awaitState(seconds, [&] {
    const auto now = defaultOutput();
    return now && *now != name;
  });
}

bool PrivatePipeWire::hasNode(const std::string& name) const {
  const auto result = runCommand({"pw-cli", "ls", "Node"}, environment(), 5.0);
  return result.output.find("node.name = \"" + name + "\"") != std::string::npos;
}

std::optional<std::vector<float>> readWavFirstChannel(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF") return std::nullopt;
  const auto field = [&](std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    return value;
  };
  int channels = 0;
  int bits = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + 4));
    std::size_t size = field(at + 4, 4);
    const std::size_t body = at + 8;
    if (id == "fmt " && body + 16 <= bytes.size()) {
      channels = static_cast<int>(field(body + 2, 2));
      bits = static_cast<int>(field(body + 14, 2));
    } else if (id == "data") {
      // A recorder stopped early may leave the size unwritten: what is there counts.
      size = std::min(size, bytes.size() - body);
      if (channels <= 0 || bits != 16) return std::nullopt;
      std::vector<float> first;
      const std::size_t step = static_cast<std::size_t>(channels) * 2;
      for (std::size_t s = body; s + step <= body + size; s += step) {
        first.push_back(static_cast<float>(static_cast<std::int16_t>(field(s, 2))) / 32768.0f);
      }
      return first;
    }
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

void writeToneWav(const std::filesystem::path& file, double hertz, double seconds, double amplitude, int channels,
                  int sampleRate) {
  const auto frames = static_cast<std::uint32_t>(seconds * sampleRate);
  const std::uint32_t dataBytes = frames * static_cast<std::uint32_t>(channels) * 2;
  std::ofstream out(file, std::ios::binary);
  out.write("RIFF", 4);
  putLittleEndian(out, 36 + dataBytes, 4);
  out.write("WAVEfmt ", 8);
  putLittleEndian(out, 16, 4);
  putLittleEndian(out, 1, 2);
  putLittleEndian(out, static_cast<std::uint32_t>(channels), 2);
  putLittleEndian(out, static_cast<std::uint32_t>(sampleRate), 4);
  putLittleEndian(out, static_cast<std::uint32_t>(sampleRate * channels * 2), 4);
  putLittleEndian(out, static_cast<std::uint32_t>(channels * 2), 2);
  putLittleEndian(out, 16, 2);
  out.write("data", 4);
  putLittleEndian(out, dataBytes, 4);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double sample = amplitude * std::sin(2 * std::numbers::pi * hertz * i / sampleRate);
    const auto value = static_cast<std::int16_t>(std::lround(sample * 32767));
    for (int c = 0; c < channels; ++c) putLittleEndian(out, static_cast<std::uint16_t>(value), 2);
  }
}

void SuitePipeWire::start() {
  folder_ = std::make_unique<TempDir>();
  auto started = PrivatePipeWire::start(folder_->path());
  if (started) {
    pipewire_ = std::make_unique<PrivatePipeWire>(std::move(*started));
  } else {
    failure_ = started.error();
  }
}

void SuitePipeWire::stop() {
  pipewire_.reset();
  folder_.reset();
  failure_.clear();
}

}  // namespace tavrel::testing
