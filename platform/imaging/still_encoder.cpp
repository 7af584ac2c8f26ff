#include "platform/imaging/still_encoder.h"

#include "platform/imaging/linux/codec_still_encoder.h"

namespace tavrel {

std::shared_ptr<StillEncoder> makeStillEncoder() { return std::make_shared<CodecStillEncoder>(); }

}  // namespace tavrel
