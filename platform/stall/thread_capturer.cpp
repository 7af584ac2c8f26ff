#include "platform/stall/thread_capturer.h"

#include <algorithm>
#include <cstring>

#include "platform/stall/linux/signal_thread_capturer.h"
#include "platform/stall/sim/sim_thread_capturer.h"

namespace tavrel {

CaptureSlot::CaptureSlot()
    : meta_(std::make_unique<ThreadMeta[]>(kMaxThreads)),
      frames_(std::make_unique<std::uintptr_t[]>(static_cast<std::size_t>(kMaxThreads) * kMaxFrames)),
      names_(std::make_unique<char[]>(static_cast<std::size_t>(kMaxThreads) * kTextBytes)),
      labels_(std::make_unique<char[]>(static_cast<std::size_t>(kMaxThreads) * kTextBytes)) {}

void copyCaptureText(char* into, std::string_view text) {
  const std::size_t length = std::min<std::size_t>(text.size(), CaptureSlot::kTextBytes - 1);
  std::memcpy(into, text.data(), length);
  into[length] = 0;
}

std::shared_ptr<ThreadCapturer> makeThreadCapturer(ThreadCapturerKind kind) {
  if (kind == ThreadCapturerKind::simulated) return std::make_shared<SimThreadCapturer>();
  return SignalThreadCapturer::shared();
}

}  // namespace tavrel
