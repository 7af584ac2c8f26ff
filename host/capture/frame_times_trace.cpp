#include "host/capture/frame_times_trace.h"

#include "core/logging/tavrel_log_sink.h"
#include "host/capture/frame_attachments.h"
#include "platform/system/environment.h"

namespace tavrel {

namespace {

double timeOf(const CaptureSample& sample, const char* key) {
  const AttachmentDictionary* info = frameInfo(sample);
  if (!info) return 0;
  for (const auto& [name, value] : *info) {
    if (name == key) return attachmentNumber(&value).value_or(0);
  }
  return 0;
}

}  // namespace

bool FrameTimesTrace::enabled() {
  static const bool on = Environment::isSetTo("TAVREL_FRAME_TIMES", "1");
  return on;
}

void FrameTimesTrace::captured(const CaptureSample& sample, double deliveredAt) {
  TavrelLogSink::emit("TavrelMac:frame captured pts=%.6f produced=%.6f read=%.6f converted=%.6f delivered=%.6f",
                      sample.presentationTime.seconds(), timeOf(sample, kFrameInfoProducedAt),
                      timeOf(sample, kFrameInfoReadAt), timeOf(sample, kFrameInfoConvertedAt), deliveredAt);
}

}  // namespace tavrel
