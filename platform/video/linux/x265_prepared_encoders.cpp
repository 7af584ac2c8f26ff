#include "platform/video/linux/x265_prepared_encoders.h"

#include <x265.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/system/cpu_mask.h"
#include "platform/system/process_memory.h"
#include "platform/system/thread_priority.h"
#include "platform/video/linux/x265_encoder_backend.h"
#include "platform/video/pixel_buffer.h"

namespace tavrel {

std::expected<std::unique_ptr<X265OpenEncoder>, VideoStatus> X265OpenEncoder::open(int width, int height,
                                                                                  int framesPerSecond,
                                                                                  int poolThreads) {
  auto opened = std::make_unique<X265OpenEncoder>();
  opened->param = x265_param_alloc();
  if (opened->param == nullptr) return std::unexpected(VideoStatus::allocationFailed);
  if (!applyX265SessionSettings(*opened->param, width, height, framesPerSecond, poolThreads, opened->pools)) {
    return std::unexpected(VideoStatus::unsupported);
  }
  static std::atomic<int> opening{0};
  const std::string name = "tavrel-x265-" + std::to_string(opening.fetch_add(1) % 1000);
  opened->threads = ThreadPriority::threadsStartedBy(
      [&opened] { opened->encoder = x265_encoder_open(opened->param); }, name);
  if (opened->encoder == nullptr) return std::unexpected(VideoStatus::badParameter);
  return opened;
}

bool X265OpenEncoder::useFastSettings(bool wanted) {
  if (wanted == fast) return true;
  if (!opened) {
    // Both from the library's own record of its settings, so that nothing but what the fast
    // settings change differs from what it runs with.
    opened = x265_param_alloc();
    if (opened == nullptr) return false;
    x265_encoder_parameters(encoder, opened);
  }
  x265_param changed = *opened;
  if (wanted && !applyX265FastSettings(changed)) return false;
  // The library copies what it may change while it runs and leaves the rest as it is.
  if (x265_encoder_reconfig(encoder, &changed) < 0) return false;
  fast = wanted;
  return true;
}

namespace {
// Library encoders open in the process.
std::atomic<int> openEncoders{0};

void fillFlat(PixelBuffer& picture, int luma) {
  for (int plane = 0; plane < 3; ++plane) {
    const int value = plane == 0 ? luma : 128;
    for (int row = 0; row < picture.planeHeight(plane); ++row) {
      std::memset(picture.plane(plane) + static_cast<std::ptrdiff_t>(row) * picture.stride(plane), value,
                  static_cast<std::size_t>(picture.planeRowBytes(plane)));
    }
  }
}
}  // namespace

X265OpenEncoder::X265OpenEncoder() { openEncoders.fetch_add(1); }

int X265PreparedEncoders::openEncoders() { return tavrel::openEncoders.load(); }

X265OpenEncoder::~X265OpenEncoder() {
  if (encoder != nullptr) x265_encoder_close(encoder);
  if (param != nullptr) x265_param_free(param);
  if (opened != nullptr) x265_param_free(opened);
  // The library frees a hundred megabytes per 1080p encoder, which the allocator would hold
  // for whoever allocates next in those heaps: encoders open beside it allocate nothing more
  // once they have coded their first pictures, so it is handed back whatever else is open.
  openEncoders.fetch_sub(1);
  ProcessMemory::trimFreeMemory();
}

X265PreparedEncoders::X265PreparedEncoders(int poolThreads, std::chrono::milliseconds keep,
                                           std::chrono::milliseconds linger, Hooks hooks,
                                           std::chrono::milliseconds imminentWait)
    : poolThreads_(poolThreads),
      keep_(keep),
      linger_(linger),
      hooks_(std::move(hooks)),
      imminentWait_(imminentWait) {}

X265PreparedEncoders::~X265PreparedEncoders() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // The picture being run in ends before the thread does: at idle priority on a busy
    // machine that could take minutes.
    if (idleRunIns_) {
      std::vector<int> raised = runInThreads_;
      if (preparingThreadId_ != 0) raised.push_back(preparingThreadId_);
      ThreadPriority::makeNormal(raised);
    }
  }
  wake_.notify_all();
  settled_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void X265PreparedEncoders::startThreadLocked() {
  // Started on first use: most backends never prepare nor keep an encoder.
  if (thread_.joinable()) return;
  idleRunIns_ = ThreadPriority::idleIsReversible();
  thread_ = std::thread([this] { run(); });
}

void X265PreparedEncoders::dropHeldLocked() {
  if (!held_) return;
  dropped_.push_back(std::move(held_->encoder));
  held_.reset();
}

void X265PreparedEncoders::clearRequestLocked() {
  requested_.reset();
  requestedImminent_ = false;
  if (requestedGivenBack_) dropped_.push_back(std::move(requestedGivenBack_));
}

void X265PreparedEncoders::prepare(Key key, bool imminent) {
  {
    std::lock_guard lock(mutex_);
    sessionLikely_ = true;
    if (held_ && held_->key == key) {
      held_->until = std::chrono::steady_clock::now() + keep_;
      return;
    }
    if (preparing_ == key && !abandoned_) return;
    if (requested_ == key) {
      requestedImminent_ = requestedImminent_ || imminent;
      return;
    }
    clearRequestLocked();
    requested_ = key;
    requestedImminent_ = imminent;
    if (imminent && preparing_) abandoned_ = true;  // a speculative run-in of another key gives way
    startThreadLocked();
  }
  wake_.notify_all();
}

std::unique_ptr<X265OpenEncoder> X265PreparedEncoders::take(Key key) {
  std::unique_ptr<X265OpenEncoder> encoder;
  bool givenBack = false;
  bool idle = false;
  {
    std::unique_lock lock(mutex_);
    idle = idleRunIns_;
    if (preparing_ == key && !abandoned_ && preparationOpening_ && !stopping_) {
      // Taken over: it stops after its current picture, sooner at normal priority (an imminent
      // one waiting, opened, for this session is woken).
      handOver_ = true;
      wake_.notify_all();
      if (idle) {
        std::vector<int> raised = runInThreads_;
        if (preparingThreadId_ != 0) raised.push_back(preparingThreadId_);
        ThreadPriority::makeNormal(raised);
      }
      if (hooks_.onHandOverAsked) {
        lock.unlock();
        hooks_.onHandOverAsked();
        lock.lock();
      }
      if (!settled_.wait_for(lock, kHandOverWait, [&] { return preparing_ != key || abandoned_ || stopping_; })) {
        abandoned_ = true;
      }
      handOver_ = false;
    }
    // A preparation of this key not yet begun would only make a second encoder beside the one
    // this session opens: a hundred megabytes at 1080p, held for a session after this one.
    if (requested_ == key) clearRequestLocked();
    if (preparing_ == key) abandoned_ = true;
    // One past its time is closing: the preparing thread may not have woken yet.
    if (!held_ || held_->key != key || std::chrono::steady_clock::now() >= held_->until) return nullptr;
    encoder = std::move(held_->encoder);
    givenBack = held_->givenBack;
    held_.reset();
  }
  if (idle && !ThreadPriority::makeNormal(encoder->threads)) {
    // Never handed over with threads left at idle priority.
    {
      std::lock_guard lock(mutex_);
      dropped_.push_back(std::move(encoder));
    }
    wake_.notify_all();
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  ++(givenBack ? takenBack_ : taken_);
  return encoder;
}

std::int64_t X265PreparedEncoders::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

std::int64_t X265PreparedEncoders::takenBack() const {
  std::lock_guard lock(mutex_);
  return takenBack_;
}

void X265PreparedEncoders::giveBack(Key key, std::unique_ptr<X265OpenEncoder> encoder) {
  if (!encoder) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // closes here: the preparing thread is ending
    const auto now = std::chrono::steady_clock::now();
    const auto kept = sessionLikely_ ? keep_ : linger_;
    // Of two of one key the warmer is ready sooner; a preparation on a par with this one is
    // further on, coding its next picture.
    const auto warmthOf = [](const X265OpenEncoder& opened) {
      return std::min<std::int64_t>(opened.nextPts, kPreparingPictures);
    };
    const auto warmth = warmthOf(*encoder);
    // A preparation of another key no session has taken yet: asked for, under way or held.
    const bool otherPreparation = (requested_ && *requested_ != key && !requestedGivenBack_) ||
                                  (preparing_ && *preparing_ != key && !preparingGivenBack_ && !abandoned_) ||
                                  (held_ && held_->key != key && !held_->givenBack);
    if (preparing_ == key && !abandoned_ && preparingCoded_ >= warmth) {
      dropped_.push_back(std::move(encoder));
    } else if (held_ && held_->key == key && warmthOf(*held_->encoder) > warmth) {
      held_->until = std::max(held_->until, now + kept);
      dropped_.push_back(std::move(encoder));
    } else if (otherPreparation) {
      dropped_.push_back(std::move(encoder));
    } else {
      // The latest session's key is the likeliest next.
      clearRequestLocked();
      if (preparing_ == key) abandoned_ = true;
      dropHeldLocked();
      if (encoder->nextPts >= kPreparingPictures) {
        held_ = Held{key, std::move(encoder), now + kept, true};
      } else {
        requested_ = key;
        requestedGivenBack_ = std::move(encoder);
      }
    }
    startThreadLocked();
  }
  wake_.notify_all();
}

void X265PreparedEncoders::dropAll() {
  {
    std::lock_guard lock(mutex_);
    sessionLikely_ = false;
    // A given-back encoder still to run in is run in; one that is running in finishes. Either
    // lingers as a held one does.
    if (!requestedGivenBack_) requested_.reset();
    if (held_) held_->until = std::min(held_->until, std::chrono::steady_clock::now() + linger_);
  }
  wake_.notify_all();
}

X265PreparedEncoders::RunIn X265PreparedEncoders::carryOn(const X265OpenEncoder& encoder) {
  std::lock_guard lock(mutex_);
  preparingCoded_ = encoder.nextPts;
  runInThreads_ = encoder.threads;
  if (abandoned_ || stopping_) return RunIn::abandon;
  return handOver_ ? RunIn::handOver : RunIn::carryOn;
}

void X265PreparedEncoders::close(std::unique_ptr<X265OpenEncoder> encoder) {
  if (!encoder) return;
  {
    std::lock_guard lock(mutex_);
    if (encoder->threads == runInThreads_) runInThreads_.clear();
    if (stopping_ && idleRunIns_) ThreadPriority::makeNormal(encoder->threads);
  }
  encoder.reset();
}

std::unique_ptr<X265OpenEncoder> X265PreparedEncoders::openAndRunIn(Key key, std::unique_ptr<X265OpenEncoder> opened,
                                                                  bool atIdle, bool imminent) {
  if (!opened) {
    // Its threads start at this thread's priority.
    auto open = X265OpenEncoder::open(key.width, key.height, key.framesPerSecond, poolThreads_);
    if (!open) return nullptr;
    opened = std::move(*open);
    if (hooks_.onOpened) hooks_.onOpened();
    if (imminent) {
      // Its session is on its way: handed over open rather than after a run-in picture.
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, imminentWait_, [this] { return handOver_ || abandoned_ || stopping_ || !sessionLikely_; });
    }
  } else if (atIdle) {
    ThreadPriority::makeIdle(opened->threads);
  }
  const auto picture = PixelBuffer::make(PixelFormat::i420, key.width, key.height);
  if (!picture) return nullptr;
  x265_picture in;
  x265_picture_init(opened->param, &in);
  in.bitDepth = 8;
  in.colorSpace = X265_CSP_I420;
  while (opened->nextPts < kPreparingPictures) {
    const int i = static_cast<int>(opened->nextPts);
    switch (carryOn(*opened)) {
      case RunIn::abandon:
        close(std::move(opened));
        return nullptr;
      case RunIn::handOver:
        return opened;
      case RunIn::carryOn:
        break;
    }
    if (hooks_.beforeRunInPicture) hooks_.beforeRunInPicture(opened->nextPts);
    // A flat picture of another shade each time: what fills the picture store is one new
    // picture per call, whatever it shows, and flat ones code several times faster than
    // detailed ones (an encoder given back must be ready before its viewer comes back).
    fillFlat(*picture, 40 + 50 * i);
    for (int plane = 0; plane < 3; ++plane) {
      in.planes[plane] = picture->plane(plane);
      in.stride[plane] = picture->stride(plane);
    }
    in.pts = opened->nextPts++;
    in.sliceType = i == 0 ? X265_TYPE_IDR : X265_TYPE_AUTO;
    in.forceqp = 30 + 1;  // the library takes qp + 1
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    x265_picture out;
    if (x265_encoder_encode(opened->encoder, &nals, &count, &in, &out) < 0) {
      close(std::move(opened));
      return nullptr;
    }
    // The library's workers leave the cores the process was given as they start (see the
    // session's keepWorkersOnOurCores).
    if (CpuMask::leavesOutCores()) CpuMask::confineThreadsToCaller();
  }
  return opened;
}

void X265PreparedEncoders::run() {
  const bool idle = idleRunIns_ && ThreadPriority::makeCallerIdle();
  std::unique_lock lock(mutex_);
  idleRunIns_ = idle;
  preparingThreadId_ = gettid();
  if (stopping_ && idle) ThreadPriority::makeNormal({preparingThreadId_});  // stopped as it started
  while (!stopping_) {
    if (!dropped_.empty() && !(requested_ && requestedImminent_)) {
      std::vector<std::unique_ptr<X265OpenEncoder>> closing;
      closing.swap(dropped_);
      lock.unlock();
      for (auto& encoder : closing) close(std::move(encoder));
      lock.lock();
      continue;
    }
    if (requested_) {
      const Key key = *requested_;
      const bool imminent = requestedImminent_;
      requested_.reset();
      requestedImminent_ = false;
      auto encoder = std::move(requestedGivenBack_);
      const bool givenBack = encoder != nullptr;
      preparing_ = key;
      preparingGivenBack_ = givenBack;
      preparingCoded_ = givenBack ? encoder->nextPts : 0;
      abandoned_ = false;
      // An encoder given back is open already.
      preparationOpening_ = givenBack;
      std::optional<Held> replaced;
      if (held_) replaced.swap(held_);
      // What this one replaces closes after it when a viewer waits for it.
      if (replaced && imminent) dropped_.push_back(std::move(replaced->encoder));
      lock.unlock();
      if (replaced && replaced->encoder) close(std::move(replaced->encoder));
      if (!givenBack && hooks_.beforePreparing) hooks_.beforePreparing();
      lock.lock();
      preparationOpening_ = true;
      lock.unlock();
      // The library's threads, made as it opens, take this thread's priority.
      const bool raised = imminent && idle && ThreadPriority::makeNormal({preparingThreadId_});
      encoder = openAndRunIn(key, std::move(encoder), idle && !raised, imminent);
      if (raised) ThreadPriority::makeCallerIdle();
      lock.lock();
      preparing_.reset();
      preparationOpening_ = false;
      runInThreads_.clear();
      if (encoder && !abandoned_ && !stopping_) {
        dropHeldLocked();  // given back meanwhile, for another key
        const auto kept = sessionLikely_ ? keep_ : linger_;
        held_ = Held{key, std::move(encoder), std::chrono::steady_clock::now() + kept, givenBack};
      }
      // A session waiting to take it over finds it held, or knows it went.
      settled_.notify_all();
      lock.unlock();
      close(std::move(encoder));  // an abandoned one closes here, off the lock
      const auto& ended = givenBack ? hooks_.onGivenBackRunIn : hooks_.onPrepared;
      if (ended) ended();
      lock.lock();
      continue;
    }
    if (!held_) {
      wake_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < held_->until) {
      wake_.wait_until(lock, held_->until);
      continue;
    }
    std::optional<Held> expired;
    expired.swap(held_);
    lock.unlock();
    close(std::move(expired->encoder));
    lock.lock();
  }
  std::optional<Held> left;
  left.swap(held_);
  std::vector<std::unique_ptr<X265OpenEncoder>> dropped;
  dropped.swap(dropped_);
  auto requested = std::move(requestedGivenBack_);
  lock.unlock();
  if (left) close(std::move(left->encoder));
  for (auto& encoder : dropped) close(std::move(encoder));
  close(std::move(requested));
}

}  // namespace tavrel
