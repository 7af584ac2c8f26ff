#include "tools/tavrel-client/audio_recorder.h"

#include <algorithm>
#include <cmath>

#include "platform/audio/audio_decoder.h"

namespace tavrel {

namespace {

// A gap longer than this is a stream that restarted, not lost bundles: no silence for it.
constexpr std::uint32_t kMaxFilledGap = 100;
// Whatever the host's format claims, one gap is filled with at most 2 s of silence.
constexpr std::int64_t kMaxSilenceFrames = 96'000;

void putWavField(Bytes& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
}

Bytes wavHeader(int channels, int rate, std::uint32_t dataBytes) {
  Bytes out;
  const auto text = [&](std::string_view chars) { out.insert(out.end(), chars.begin(), chars.end()); };
  text("RIFF");
  putWavField(out, 36 + dataBytes, 4);
  text("WAVEfmt ");
  putWavField(out, 16, 4);
  putWavField(out, 1, 2);
  putWavField(out, static_cast<std::uint32_t>(channels), 2);
  putWavField(out, static_cast<std::uint32_t>(rate), 4);
  putWavField(out, static_cast<std::uint32_t>(rate * channels * 2), 4);
  putWavField(out, static_cast<std::uint32_t>(channels * 2), 2);
  putWavField(out, 16, 2);
  text("data");
  putWavField(out, dataBytes, 4);
  return out;
}

}  // namespace

std::expected<ClientAudioRecorder, std::string> ClientAudioRecorder::create(const std::filesystem::path& file,
                                                                            Say say) {
  auto out = StorageFile::create(file, 0644);
  if (!out) return std::unexpected("cannot write " + file.string() + ": " + out.error().description());
  // Until the first format: a header for an empty stereo file, so the file is a WAV at once.
  if (auto written = out->write(std::span<const std::uint8_t>(wavHeader(2, 48'000, 0))); !written) {
    return std::unexpected("cannot write " + file.string() + ": " + written.error().description());
  }
  return ClientAudioRecorder(file, std::move(*out), std::move(say));
}

ClientAudioRecorder::ClientAudioRecorder(std::filesystem::path file, StorageFile out, Say say)
    : file_(std::move(file)), out_(std::move(out)), say_(std::move(say)) {}

ClientAudioRecorder::ClientAudioRecorder(ClientAudioRecorder&&) noexcept = default;
ClientAudioRecorder& ClientAudioRecorder::operator=(ClientAudioRecorder&&) noexcept = default;

ClientAudioRecorder::~ClientAudioRecorder() {
  if (out_.isOpen()) finish();
}

void ClientAudioRecorder::format(const AudioStreamFormat& format) {
  current_ = format;
  lastSequence_.reset();
  auto decoder = AudioDecoder::makeAac(format.magicCookie);
  if (!decoder) {
    decoder_.reset();
    say_("audio format " + format.codecLabel() + " cannot be decoded: " + decoder.error());
    return;
  }
  decoder_ = std::move(*decoder);
  if (fileChannels_ == 0) {
    fileChannels_ = std::clamp(decoder_->channels(), 1, 2);
    fileRate_ = decoder_->sampleRate() > 0 ? decoder_->sampleRate() : static_cast<int>(format.sampleRate);
  }
  say_("audio format " + format.codecLabel() + " " + std::to_string(format.sampleRate) + " Hz " +
       std::to_string(format.channels) + " ch " + std::to_string(format.bitrate) + " bps");
}

void ClientAudioRecorder::bundle(const AudioBundle& bundle) {
  ++bundles_;
  if (!decoder_ || !current_) return;
  if (lastSequence_) {
    const std::uint32_t gap = bundle.sequence - *lastSequence_ - 1;  // wraps as the sequence does
    if (gap > 0 && gap <= kMaxFilledGap) {
      lost_ += gap;
      writeSilence(std::min<std::int64_t>(kMaxSilenceFrames, static_cast<std::int64_t>(gap) *
                                                                  static_cast<std::int64_t>(bundle.packets.size()) *
                                                                  current_->framesPerPacket));
    }
  }
  lastSequence_ = bundle.sequence;
  std::vector<float> samples;
  for (const Bytes& packet : bundle.packets) {
    if (auto decoded = decoder_->decode(packet, samples); !decoded && refused_++ == 0) {
      say_("audio packet refused: " + decoded.error());
    }
  }
  write(samples, decoder_->channels());
}

void ClientAudioRecorder::write(const std::vector<float>& interleaved, int channels) {
  if (channels <= 0 || fileChannels_ == 0) return;
  const std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels);
  std::vector<std::int16_t> pcm;
  pcm.reserve(frames * static_cast<std::size_t>(fileChannels_));
  const auto toPcm = [](float s) {
    const float clamped = std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f;
    return static_cast<std::int16_t>(std::lround(clamped * 32767.0f));
  };
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = interleaved.data() + f * static_cast<std::size_t>(channels);
    if (fileChannels_ == channels) {
      for (int c = 0; c < channels; ++c) pcm.push_back(toPcm(frame[c]));
    } else if (fileChannels_ == 1) {
      float sum = 0;
      for (int c = 0; c < channels; ++c) sum += frame[c];
      pcm.push_back(toPcm(sum / static_cast<float>(channels)));
    } else {
      for (int c = 0; c < fileChannels_; ++c) pcm.push_back(toPcm(frame[std::min(c, channels - 1)]));
    }
  }
  Bytes bytes;
  bytes.reserve(pcm.size() * 2);
  for (const std::int16_t sample : pcm) putWavField(bytes, static_cast<std::uint16_t>(sample), 2);
  append(bytes);
  frames_ += static_cast<std::int64_t>(frames);
}

void ClientAudioRecorder::writeSilence(std::int64_t frames) {
  append(Bytes(static_cast<std::size_t>(frames * fileChannels_ * 2), 0));
  frames_ += frames;
}

void ClientAudioRecorder::append(const Bytes& bytes) {
  if (auto written = out_.write(std::span<const std::uint8_t>(bytes)); !written && writeFailures_++ == 0) {
    say_("audio file write failed: " + written.error().description());
  }
}

void ClientAudioRecorder::finish() {
  if (finished_ || !out_.isOpen()) return;
  finished_ = true;
  const auto dataBytes = static_cast<std::uint32_t>(frames_ * std::max(fileChannels_, 1) * 2);
  const Bytes header = wavHeader(std::max(fileChannels_, 1), fileRate_ > 0 ? fileRate_ : 48'000, dataBytes);
  if (auto written = out_.writeAt(0, std::span<const std::uint8_t>(header)); !written) {
    say_("audio file header not written: " + written.error().description());
  }
  [[maybe_unused]] const auto closed = out_.close();
  say_("audio written " + file_.string() + " frames=" + std::to_string(frames_) + " bundles=" +
       std::to_string(bundles_) + " lost=" + std::to_string(lost_));
}

}  // namespace tavrel
