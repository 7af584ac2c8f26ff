#include "tools/tavrel-client/mic_sender.h"

#include <chrono>
#include <cstdint>

#include "core/media/aac_eld_encoder.h"
#include "platform/storage/storage_file.h"

namespace tavrel {

namespace {

// WAV files larger than this are not a microphone test.
constexpr std::uintmax_t kMaxMicWavBytes = 64ull << 20;

std::uint32_t micWavField(const Bytes& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

}  // namespace

std::expected<ClientMicSender, std::string> ClientMicSender::load(const std::filesystem::path& file) {
  auto opened = StorageFile::openForReading(file);
  if (!opened) return std::unexpected("cannot open " + file.string());
  Bytes bytes;
  std::uint8_t chunk[65'536];
  for (;;) {
    auto got = opened->read(std::span<std::uint8_t>(chunk));
    if (!got) return std::unexpected("cannot read " + file.string());
    if (*got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + *got);
    if (bytes.size() > kMaxMicWavBytes) return std::unexpected(file.string() + " is too large");
  }
  if (bytes.size() < 12 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF" ||
      std::string(bytes.begin() + 8, bytes.begin() + 12) != "WAVE") {
    return std::unexpected(file.string() + " is not a WAV file");
  }
  int channels = 0;
  std::uint32_t rate = 0;
  std::size_t dataAt = 0;
  std::size_t dataSize = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at) + 4);
    const std::size_t size = micWavField(bytes, at + 4, 4);
    const std::size_t body = at + 8;
    if (size > bytes.size() - body) {
      if (id != "data") break;
    }
    if (id == "fmt " && size >= 16) {
      if (micWavField(bytes, body, 2) != 1 || micWavField(bytes, body + 14, 2) != 16) {
        return std::unexpected(file.string() + " is not 16-bit PCM");
      }
      channels = static_cast<int>(micWavField(bytes, body + 2, 2));
      rate = micWavField(bytes, body + 4, 4);
    } else if (id == "data") {
      dataAt = body;
      dataSize = std::min(size, bytes.size() - body);
      break;
    }
    at = body + size + (size & 1);
  }
  if (channels <= 0 || channels > 8 || rate < 8'000 || rate > 192'000 || dataAt == 0) {
    return std::unexpected(file.string() + " has no usable sound");
  }
  std::vector<float> mono;
  const std::size_t step = static_cast<std::size_t>(channels) * 2;
  for (std::size_t at = dataAt; at + step <= dataAt + dataSize; at += step) {
    float sum = 0;
    for (int c = 0; c < channels; ++c) {
      sum += static_cast<float>(static_cast<std::int16_t>(micWavField(bytes, at + static_cast<std::size_t>(c) * 2, 2)));
    }
    mono.push_back(sum / static_cast<float>(channels) / 32768.0f);
  }
  if (rate != AacEldEncoder::sampleRate) {
    // Linear interpolation is plenty for a test signal.
    std::vector<float> resampled;
    const double ratio = static_cast<double>(rate) / AacEldEncoder::sampleRate;
    for (double position = 0; position + 1 < static_cast<double>(mono.size()); position += ratio) {
      const auto i = static_cast<std::size_t>(position);
      const auto f = static_cast<float>(position - static_cast<double>(i));
      resampled.push_back(mono[i] * (1 - f) + mono[i + 1] * f);
    }
    mono = std::move(resampled);
  }
  auto encoder = AacEldEncoder::make(1, 32'000);
  if (!encoder) return std::unexpected(std::string(describe(encoder.error())));
  ClientMicSender sender;
  sender.format_ = encoder->format();
  encoder->encode(mono, sender.packets_);
  return sender;
}

bool ClientMicSender::next(AudioBundle& bundle) {
  if (sent_ + 2 > packets_.size()) return false;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  bundle = AudioBundle{sequence_++, static_cast<std::uint64_t>(nanos), {packets_[sent_], packets_[sent_ + 1]}};
  sent_ += 2;
  return true;
}

}  // namespace tavrel
