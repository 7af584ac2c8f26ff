#include "platform/audio/audio_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <cstring>

namespace tavrel {

namespace {

// Enough for any AudioSpecificConfig; a larger cookie is not one.
constexpr std::size_t kMaxCookieBytes = 64;
// FFmpeg's own limit is far above any AAC packet; this keeps a hostile one small.
constexpr std::size_t kMaxPacketBytes = 8192;

class FfmpegAudioDecoder final : public AudioDecoder {
 public:
  FfmpegAudioDecoder() = default;
  ~FfmpegAudioDecoder() override {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  FfmpegAudioDecoder(const FfmpegAudioDecoder&) = delete;
  FfmpegAudioDecoder& operator=(const FfmpegAudioDecoder&) = delete;

  std::expected<void, std::string> open(ByteView cookie) {
    if (cookie.empty() || cookie.size() > kMaxCookieBytes) return std::unexpected("the stream's cookie is not a configuration");
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec) return std::unexpected("this FFmpeg has no AAC decoder");
    context_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!context_ || !packet_ || !frame_) return std::unexpected("out of memory");
    context_->extradata = static_cast<std::uint8_t*>(av_mallocz(cookie.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context_->extradata) return std::unexpected("out of memory");
    std::memcpy(context_->extradata, cookie.data(), cookie.size());
    context_->extradata_size = static_cast<int>(cookie.size());
    if (avcodec_open2(context_, codec, nullptr) != 0) return std::unexpected("FFmpeg refused the stream's configuration");
    return {};
  }

  std::expected<void, std::string> decode(ByteView packet, std::vector<float>& interleaved) override {
    if (packet.empty() || packet.size() > kMaxPacketBytes) return std::unexpected("a packet of a size no AAC frame has");
    if (av_new_packet(packet_, static_cast<int>(packet.size())) < 0) return std::unexpected("out of memory");
    std::memcpy(packet_->data, packet.data(), packet.size());
    const int sent = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) return std::unexpected("the decoder refused a packet");
    while (avcodec_receive_frame(context_, frame_) == 0) {
      const int channels = frame_->ch_layout.nb_channels;
      const auto format = static_cast<AVSampleFormat>(frame_->format);
      if (format != AV_SAMPLE_FMT_FLTP && format != AV_SAMPLE_FMT_FLT) {
        av_frame_unref(frame_);
        return std::unexpected("the decoder gave samples in an unexpected format");
      }
      const std::size_t start = interleaved.size();
      interleaved.resize(start + static_cast<std::size_t>(frame_->nb_samples * channels));
      for (int i = 0; i < frame_->nb_samples; ++i) {
        for (int c = 0; c < channels; ++c) {
          const float sample = format == AV_SAMPLE_FMT_FLTP
                                   ? reinterpret_cast<const float*>(frame_->extended_data[c])[i]
                                   : reinterpret_cast<const float*>(frame_->extended_data[0])[i * channels + c];
          interleaved[start + static_cast<std::size_t>(i * channels + c)] = sample;
        }
      }
      av_frame_unref(frame_);
    }
    return {};
  }

  int channels() const override { return context_->ch_layout.nb_channels; }
  int sampleRate() const override { return context_->sample_rate; }

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<AudioDecoder>, std::string> AudioDecoder::makeAac(ByteView audioSpecificConfig) {
  av_log_set_level(AV_LOG_QUIET);
  auto decoder = std::make_unique<FfmpegAudioDecoder>();
  if (auto opened = decoder->open(audioSpecificConfig); !opened) return std::unexpected(opened.error());
  return decoder;
}

}  // namespace tavrel
