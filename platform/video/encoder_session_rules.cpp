#include "platform/video/encoder_session_rules.h"

#include <cmath>
#include <variant>

namespace tavrel {
namespace {

using namespace encoder_property;

bool sideOk(std::int32_t side) {
  return side >= EncoderSessionRules::kMinSide && side <= EncoderSessionRules::kMaxSide && side % 2 == 0;
}

bool positiveFinite(double v) { return std::isfinite(v) && v > 0; }

// Checks one property and writes it into `settings`; the caller keeps the old settings when
// the answer is not `ok`.
struct Apply {
  EncoderSessionRules::Settings& settings;

  VideoStatus operator()(const RealTime& p) const {
    settings.realTime = p.value;
    return VideoStatus::ok;
  }
  VideoStatus operator()(const AllowFrameReordering& p) const {
    return p.value ? VideoStatus::unsupported : VideoStatus::ok;
  }
  VideoStatus operator()(const ExpectedFrameRate& p) const {
    if (p.framesPerSecond < 1 || p.framesPerSecond > EncoderSessionRules::kMaxFrameRate) {
      return VideoStatus::badParameter;
    }
    settings.expectedFrameRate = p.framesPerSecond;
    return VideoStatus::ok;
  }
  VideoStatus operator()(const MaxKeyFrameInterval& p) const {
    if (p.frames < 0) return VideoStatus::badParameter;
    settings.maxKeyFrameInterval = p.frames;
    return VideoStatus::ok;
  }
  VideoStatus operator()(const MaxKeyFrameIntervalDuration& p) const {
    if (!std::isfinite(p.seconds) || p.seconds < 0) return VideoStatus::badParameter;
    settings.maxKeyFrameSeconds = p.seconds;
    return VideoStatus::ok;
  }
  VideoStatus operator()(const ProfileLevel& p) const {
    return p.profile == VideoProfile::hevcMainAutoLevel ? VideoStatus::ok : VideoStatus::unsupported;
  }
  VideoStatus operator()(const PixelTransfer& p) const {
    settings.pixelTransfer = p;
    return VideoStatus::ok;
  }
  VideoStatus operator()(const AverageBitRate& p) const {
    if (p.bitsPerSecond <= 0) return VideoStatus::badParameter;
    settings.averageBitsPerSecond = p.bitsPerSecond;
    return VideoStatus::ok;
  }
  VideoStatus operator()(const DataRateLimits& p) const {
    if (!positiveFinite(p.bytes) || !positiveFinite(p.seconds)) return VideoStatus::badParameter;
    settings.dataRateLimits = p;
    return VideoStatus::ok;
  }
};

}  // namespace

VideoStatus EncoderSessionRules::checkSpec(const EncoderSessionSpec& spec) {
  return sideOk(spec.width) && sideOk(spec.height) ? VideoStatus::ok : VideoStatus::badParameter;
}

VideoStatus EncoderSessionRules::apply(const EncoderProperty& property) {
  Settings changed = settings_;
  const VideoStatus status = std::visit(Apply{changed}, property);
  if (status == VideoStatus::ok) settings_ = changed;
  return status;
}

bool EncoderSessionRules::keyFrameDue(bool forced, MediaTime presentationTime) const {
  if (forced || !anyKeyFrame_) return true;
  if (settings_.maxKeyFrameInterval > 0 && framesSinceKeyFrame_ + 1 >= settings_.maxKeyFrameInterval) return true;
  return settings_.maxKeyFrameSeconds > 0 && presentationTime.isValid() && intervalStart_ &&
         presentationTime.seconds() - *intervalStart_ >= settings_.maxKeyFrameSeconds;
}

void EncoderSessionRules::frameEncoded(bool keyFrame, MediaTime presentationTime) {
  const std::optional<double> seconds =
      presentationTime.isValid() ? std::optional(presentationTime.seconds()) : std::nullopt;
  if (keyFrame) {
    anyKeyFrame_ = true;
    framesSinceKeyFrame_ = 0;
    intervalStart_ = seconds;
    return;
  }
  ++framesSinceKeyFrame_;
  if (!intervalStart_) intervalStart_ = seconds;
}

}  // namespace tavrel
