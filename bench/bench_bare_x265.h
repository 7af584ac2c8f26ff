#pragma once

#include <x265.h>

namespace tavrel::bench {

// The bare library as a plain caller would set it up: its own fast zero-latency defaults, its
// own rate control at `bitsPerSecond` with a VBV of one and a half times that, 60 frames a
// second, the main profile. False when the library refuses any of it.
inline bool applyBareX265Defaults(x265_param& param, int width, int height, double bitsPerSecond) {
  if (x265_param_default_preset(&param, "ultrafast", "zerolatency") < 0) return false;
  param.logLevel = X265_LOG_NONE;
  param.sourceWidth = width;
  param.sourceHeight = height;
  param.fpsNum = 60;
  param.fpsDenom = 1;
  param.rc.rateControlMode = X265_RC_ABR;
  param.rc.bitrate = static_cast<int>(bitsPerSecond / 1000);
  param.rc.vbvMaxBitrate = param.rc.bitrate * 3 / 2;
  param.rc.vbvBufferSize = param.rc.bitrate * 3 / 2;
  return x265_param_apply_profile(&param, "main") >= 0;
}

}  // namespace tavrel::bench
