#include "platform/video/encoder_backend.h"

namespace tavrel {

std::string_view encoderPropertyName(const EncoderProperty& property) {
  using namespace encoder_property;
  struct Namer {
    std::string_view operator()(const RealTime&) const { return "RealTime"; }
    std::string_view operator()(const AllowFrameReordering&) const { return "AllowFrameReordering"; }
    std::string_view operator()(const ExpectedFrameRate&) const { return "ExpectedFrameRate"; }
    std::string_view operator()(const MaxKeyFrameInterval&) const { return "MaxKeyFrameInterval"; }
    std::string_view operator()(const MaxKeyFrameIntervalDuration&) const { return "MaxKeyFrameIntervalDuration"; }
    std::string_view operator()(const ProfileLevel&) const { return "ProfileLevel"; }
    std::string_view operator()(const PixelTransfer&) const { return "PixelTransferProperties"; }
    std::string_view operator()(const AverageBitRate&) const { return "AverageBitRate"; }
    std::string_view operator()(const DataRateLimits&) const { return "DataRateLimits"; }
  };
  return std::visit(Namer{}, property);
}

}  // namespace tavrel
