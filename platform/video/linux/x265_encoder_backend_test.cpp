#include "platform/video/linux/x265_encoder_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <numeric>

#include "platform/system/cpu_mask_test_support.h"
#include "platform/system/thread_priority.h"
#include "platform/video/hevc_nal_units.h"
#include "platform/video/linux/ffmpeg_decoder_backend.h"
#include "platform/video/linux/picture_scaler.h"
#include "platform/video/linux/real_codec_test_support.h"
#include "platform/video/test_pattern.h"
#include "tests/support/pump.h"

namespace tavrel {
namespace {

using namespace encoder_property;
using testing::AnswerLog;
using testing::frameTime;
using testing::patternPicture;
using testing::timingOf;

std::vector<int> keyFrameIndices(const std::vector<EncodedSample>& samples) {
  std::vector<int> keys;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].isKeyFrame) keys.push_back(static_cast<int>(i));
  }
  return keys;
}

struct Decoded {
  std::vector<std::pair<VideoStatus, std::optional<DecodedPicture>>> answers;
};

Decoded decodeAll(const std::vector<EncodedSample>& samples, PixelFormat format = PixelFormat::nv12) {
  FfmpegDecoderBackend backend;
  Decoded decoded;
  auto description = backend.makeFormatDescription(samples.front().parameterSets);
  EXPECT_TRUE(description.has_value());
  if (!description) return decoded;
  auto session = backend.createSession(*description, {format});
  EXPECT_TRUE(session.has_value());
  if (!session) return decoded;
  AnswerLog<DecodedPicture> log;
  for (const EncodedSample& sample : samples) {
    EXPECT_EQ((*session)->decode(sample.data, timingOf(sample), log.handler()), VideoStatus::ok);
  }
  EXPECT_EQ((*session)->waitForPendingFrames(), VideoStatus::ok);
  decoded.answers = log.answers();
  return decoded;
}

// What a backend that prepares ahead lets a test see: the preparation held at its start until
// released, and its end.
struct HeldPreparation {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> ended;

  X265EncoderOptions options() {
    X265EncoderOptions options;
    options.followMachineSpeed = false;
    options.preparedHooks.beforePreparing = [this] {
      started.set_value();
      released.wait();
    };
    options.preparedHooks.onPrepared = [this] { ended.set_value(); };
    return options;
  }
};

// A warm encoder comes prepared ahead or given back by the session before; either way the
// session that takes it over codes a stream of its own.
TEST(X265EncoderBackendTest, ASessionTakesOverAWarmEncoderAndItsStreamIsAFreshOnes) {
  for (const bool prepared : {true, false}) {
    SCOPED_TRACE(prepared ? "prepared ahead" : "given back");
    HeldPreparation preparation;
    X265EncoderBackend backend(preparation.options());
    preparation.release.set_value();
    if (prepared) {
      backend.prepareAhead({640, 360, true}, 60);
      preparation.ended.get_future().wait();
    } else {
      EXPECT_EQ(testing::encodeClip(backend, 640, 360, 5).samples.size(), 5u);
    }

    const auto warm = testing::encodeClip(backend, 640, 360, 8);
    EXPECT_EQ(backend.preparedSessionsTaken(), prepared ? 1 : 0);
    EXPECT_EQ(backend.givenBackSessionsTaken(), prepared ? 0 : 1);
    // Compared frame by frame: neither stream may follow how loaded the machine is meanwhile.
    X265EncoderBackend fresh({.followMachineSpeed = false});
    const auto unprepared = testing::encodeClip(fresh, 640, 360, 8);
    EXPECT_EQ(fresh.preparedSessionsTaken() + fresh.givenBackSessionsTaken(), 0);

    // The warm encoder starts with a key frame as a new one does, and the two streams show
    // the same pictures.
    ASSERT_EQ(warm.samples.size(), 8u);
    ASSERT_EQ(unprepared.samples.size(), 8u);
    EXPECT_EQ(keyFrameIndices(warm.samples), std::vector<int>{0});
    EXPECT_EQ(warm.samples.front().parameterSets, unprepared.samples.front().parameterSets);
    const Decoded a = decodeAll(warm.samples);
    const Decoded b = decodeAll(unprepared.samples);
    ASSERT_EQ(a.answers.size(), 8u);
    ASSERT_EQ(b.answers.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
      ASSERT_TRUE(a.answers[i].second && b.answers[i].second) << i;
      EXPECT_GT(lumaPsnr(*a.answers[i].second->picture, *b.answers[i].second->picture), 60.0) << i;
    }
  }
}

// A session's encoder serves the next session of its size and frame rate: kept while sessions
// are likely, and for the linger once none is (a viewer coming straight back), whether the
// session ended before or after that was known. One that coded fewer pictures than a
// preparation does is run in for the rest first.
TEST(X265EncoderBackendTest, AnEndedSessionsEncoderServesTheNextOfItsKindForItsWhile) {
  enum class Drop { never, whileOpen, afterEnd };
  constexpr int kRunIn = X265PreparedEncoders::kPreparingPictures;
  struct Case {
    const char* name;
    int coded;
    Drop drop;
    std::chrono::milliseconds linger;
    int nextHeight;
    std::int32_t nextFramesPerSecond;
    std::int64_t takenBack;
  };
  using std::chrono::milliseconds;
  constexpr milliseconds kLong(60'000);
  constexpr milliseconds kNo(0);
  for (const Case& c : {Case{"sessions likely", kRunIn, Drop::never, kNo, 180, 60, 1},
                        Case{"run in after one picture", 1, Drop::never, kNo, 180, 60, 1},
                        Case{"dropped while open, lingering", kRunIn, Drop::whileOpen, kLong, 180, 60, 1},
                        Case{"dropped after the end, lingering", kRunIn, Drop::afterEnd, kLong, 180, 60, 1},
                        Case{"dropped while running in, lingering", 1, Drop::afterEnd, kLong, 180, 60, 1},
                        Case{"dropped while open, no linger", kRunIn, Drop::whileOpen, kNo, 180, 60, 0},
                        Case{"dropped after the end, no linger", kRunIn, Drop::afterEnd, kNo, 180, 60, 0},
                        Case{"another size", kRunIn, Drop::never, kNo, 184, 60, 0},
                        Case{"another frame rate", kRunIn, Drop::never, kNo, 180, 30, 0}}) {
    SCOPED_TRACE(c.name);
    std::promise<void> ranIn;
    X265EncoderOptions options{.preparedLinger = c.linger, .followMachineSpeed = false};
    options.preparedHooks.onGivenBackRunIn = [&] { ranIn.set_value(); };
    X265EncoderBackend backend(options);
    {
      auto session = backend.createSession({320, 180, true});
      ASSERT_TRUE(session.has_value());
      for (const auto& property : testing::lowLatencyProperties(4'000'000)) (*session)->setProperty(property);
      ASSERT_EQ((*session)->prepareToEncode(), VideoStatus::ok);
      AnswerLog<EncodedSample> log;
      for (int i = 0; i < c.coded; ++i) {
        (*session)->encode(patternPicture(PixelFormat::nv12, 320, 180, i), frameTime(i), frameTime(1), false,
                           log.handler());
      }
      ASSERT_EQ((*session)->completeFrames(), VideoStatus::ok);
      if (c.drop == Drop::whileOpen) backend.dropPreparedAhead();
    }
    if (c.drop == Drop::afterEnd) backend.dropPreparedAhead();
    if (c.coded < kRunIn && c.takenBack > 0) ranIn.get_future().wait();

    auto next = backend.createSession({320, c.nextHeight, true});
    ASSERT_TRUE(next.has_value());
    for (const auto& property : testing::lowLatencyProperties(4'000'000, c.nextFramesPerSecond)) {
      (*next)->setProperty(property);
    }
    EXPECT_EQ((*next)->prepareToEncode(), VideoStatus::ok);
    EXPECT_EQ(backend.givenBackSessionsTaken(), c.takenBack);
    EXPECT_EQ(backend.preparedSessionsTaken(), 0);
  }
}

// A session that opens while an encoder of its kind is being prepared takes that one over
// rather than open its own beside it: the run-in stops after the picture it is coding, and
// the session's stream is an ordinary one. Whether the preparation was asked for ahead or is
// an ended session's encoder running in.
TEST(X265EncoderBackendTest, ASessionTakesOverAPreparationUnderWayAfterItsCurrentPicture) {
  for (const bool givenBack : {false, true}) {
    SCOPED_TRACE(givenBack ? "given back, running in" : "prepared ahead");
    std::promise<void> atPicture, handOverAsked, release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::int64_t> pictures;  // the run-in's, by the pictures coded before each
    bool held = false;
    X265EncoderOptions options{.followMachineSpeed = false};
    options.preparedHooks.beforeRunInPicture = [&](std::int64_t coded) {
      pictures.push_back(coded);
      if (held || coded != 2) return;
      held = true;
      atPicture.set_value();
      released.wait();
    };
    options.preparedHooks.onHandOverAsked = [&] { handOverAsked.set_value(); };
    X265EncoderBackend backend(options);
    if (givenBack) {
      ASSERT_EQ(testing::encodeClip(backend, 320, 180, 1).samples.size(), 1u);  // given back after one picture
    } else {
      backend.prepareAhead({320, 180, true}, 60);
    }
    atPicture.get_future().wait();

    std::optional<testing::Clip> clip;
    std::thread viewer([&] { clip = testing::encodeClip(backend, 320, 180, 3); });
    handOverAsked.get_future().wait();
    release.set_value();
    viewer.join();

    // It stopped after the picture it was coding; the session took it and opened none of its own.
    EXPECT_EQ(pictures, givenBack ? (std::vector<std::int64_t>{1, 2}) : (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(backend.preparedSessionsTaken(), givenBack ? 0 : 1);
    EXPECT_EQ(backend.givenBackSessionsTaken(), givenBack ? 1 : 0);
    ASSERT_TRUE(clip.has_value());
    ASSERT_EQ(clip->samples.size(), 3u);
    EXPECT_EQ(keyFrameIndices(clip->samples), std::vector<int>{0});
    const Decoded decoded = decodeAll(clip->samples);
    ASSERT_EQ(decoded.answers.size(), 3u);
    for (const auto& [status, picture] : decoded.answers) EXPECT_TRUE(status == VideoStatus::ok && picture);
  }
}

// A display being made for a viewer has its encoder prepared while the viewer's current
// session still codes the old one; that session's encoder, given back as it ends, is closed
// rather than take the prepared one's place, which the next session takes.
TEST(X265EncoderBackendTest, AnEncoderGivenBackNeverDisplacesAPreparationNoSessionTookYet) {
  std::promise<void> prepared;
  X265EncoderOptions options{.followMachineSpeed = false};
  options.preparedHooks.onPrepared = [&] { prepared.set_value(); };
  X265EncoderBackend backend(options);
  backend.prepareAhead({320, 184, true}, 60);
  prepared.get_future().wait();
  EXPECT_EQ(testing::encodeClip(backend, 320, 180, 5).samples.size(), 5u);
  EXPECT_EQ(testing::encodeClip(backend, 320, 184, 2).samples.size(), 2u);
  EXPECT_EQ(backend.preparedSessionsTaken(), 1);
  EXPECT_EQ(testing::encodeClip(backend, 320, 180, 2).samples.size(), 2u);
  EXPECT_EQ(backend.givenBackSessionsTaken(), 0) << "the old size's encoder was closed";
}

// The library's threads of every encoder open in the process.
std::vector<int> libraryThreads() {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("tavrel-x265-")) {
      found.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  std::ranges::sort(found);
  return found;
}

// A run-in takes no core that anything else wants: it codes at idle priority, the library's
// threads too, and the session that takes the encoder over codes at normal priority.
TEST(X265EncoderBackendTest, RunInsCodeAtIdlePriorityAndTheSessionsAfterAtNormal) {
  if (!ThreadPriority::idleIsReversible()) GTEST_SKIP() << "this process cannot raise a thread from idle priority";
  for (const bool prepared : {true, false}) {
    SCOPED_TRACE(prepared ? "prepared ahead" : "given back");
    bool preparingIdle = false;
    std::vector<int> runningIn;
    bool runningInIdle = false;
    std::promise<void> ended;
    X265EncoderOptions options{.followMachineSpeed = false};
    options.preparedHooks.beforeRunInPicture = [&](std::int64_t coded) {
      if (coded != 2) return;
      preparingIdle = ThreadPriority::isIdle(static_cast<int>(gettid()));
      runningIn = libraryThreads();
      runningInIdle = std::ranges::all_of(runningIn, ThreadPriority::isIdle);
    };
    options.preparedHooks.onPrepared = [&] { ended.set_value(); };
    options.preparedHooks.onGivenBackRunIn = [&] { ended.set_value(); };
    X265EncoderBackend backend(options);
    if (prepared) {
      backend.prepareAhead({320, 180, true}, 60);
    } else {
      EXPECT_EQ(testing::encodeClip(backend, 320, 180, 1).samples.size(), 1u);
    }
    ended.get_future().wait();
    EXPECT_TRUE(preparingIdle);
    EXPECT_FALSE(runningIn.empty());
    EXPECT_TRUE(runningInIdle);

    const auto clip = testing::encodeClip(backend, 320, 180, 2);
    EXPECT_EQ(clip.samples.size(), 2u);
    EXPECT_EQ(backend.preparedSessionsTaken() + backend.givenBackSessionsTaken(), 1);
    // The encoder is held again once that session ended; its threads stay as the session left them.
    const auto afterwards = libraryThreads();
    EXPECT_EQ(afterwards, runningIn);
    for (const int thread : afterwards) EXPECT_FALSE(ThreadPriority::isIdle(thread)) << thread;
  }
}

// Ending the backend waits for the run-in's current picture and for the library's threads to
// end: on a machine whose cores are all taken by work at normal priority, threads left at idle
// priority would not get the moment they need for minutes, and the program would not end.
TEST(X265EncoderBackendTest, EndingTheBackendRaisesARunInBackFromIdlePriority) {
  if (!ThreadPriority::idleIsReversible()) GTEST_SKIP() << "this process cannot raise a thread from idle priority";
  std::promise<void> runningIn;
  bool raised = false;
  std::vector<int> library;
  bool libraryRaised = false;
  X265EncoderOptions options{.followMachineSpeed = false};
  options.preparedHooks.beforeRunInPicture = [&](std::int64_t coded) {
    if (coded != 1) return;
    runningIn.set_value();
    // Held here, at idle priority, until the backend's end raises this thread.
    const int self = static_cast<int>(gettid());
    raised = testing::waitUntil([self] { return !ThreadPriority::isIdle(self); });
    library = libraryThreads();
    libraryRaised = std::ranges::none_of(library, ThreadPriority::isIdle);
  };
  auto backend = std::make_unique<X265EncoderBackend>(options);
  backend->prepareAhead({320, 180, true}, 60);
  runningIn.get_future().wait();
  backend.reset();
  EXPECT_TRUE(raised);
  EXPECT_FALSE(library.empty());
  EXPECT_TRUE(libraryRaised);
  EXPECT_TRUE(libraryThreads().empty()) << "the encoder closed with the backend";
}

// A preparation a viewer waits for (a display being made for it) runs at normal priority, its
// library threads too, and a speculative run-in of another size gives way to it.
TEST(X265EncoderBackendTest, AnImminentPreparationRunsAtNormalPriorityAheadOfASpeculativeOne) {
  if (!ThreadPriority::idleIsReversible()) GTEST_SKIP() << "this process cannot raise a thread from idle priority";
  std::promise<void> speculativeHeld, release, imminentRan;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::pair<std::int64_t, bool>> pictures;  // (coded before, thread idle)
  bool libraryIdle = true;
  int runIns = 0;
  X265EncoderOptions options{.followMachineSpeed = false};
  options.preparedHooks.beforeRunInPicture = [&](std::int64_t coded) {
    pictures.emplace_back(coded, ThreadPriority::isIdle(static_cast<int>(gettid())));
    if (runIns == 0 && coded == 1) {
      speculativeHeld.set_value();
      released.wait();
    }
    if (runIns == 1 && coded == 1) libraryIdle = std::ranges::any_of(libraryThreads(), ThreadPriority::isIdle);
  };
  options.preparedHooks.onPrepared = [&] {
    if (++runIns == 2) imminentRan.set_value();
  };
  // No session comes for it here: it runs in as soon as it is open.
  options.preparedImminentWait = std::chrono::milliseconds(0);
  X265EncoderBackend backend(options);
  backend.prepareAhead({320, 180, true}, 60);
  speculativeHeld.get_future().wait();
  backend.prepareAhead({320, 184, true}, 60, PreparationUrgency::imminent);
  release.set_value();
  imminentRan.get_future().wait();

  // The speculative one stopped after the picture it was coding; the imminent one ran in whole,
  // at normal priority.
  ASSERT_EQ(pictures.size(), 2u + X265PreparedEncoders::kPreparingPictures);
  EXPECT_TRUE(pictures[0].second);
  for (std::size_t i = 2; i < pictures.size(); ++i) EXPECT_FALSE(pictures[i].second) << i;
  EXPECT_FALSE(libraryIdle);
  EXPECT_EQ(testing::encodeClip(backend, 320, 184, 2).samples.size(), 2u);
  EXPECT_EQ(backend.preparedSessionsTaken(), 1);
}

// The run-in's first picture is a key frame at a cold picture store, as costly as the session's
// own first one: an imminent preparation, open, waits for its session rather than start one
// that the session would wait for and then do again.
TEST(X265EncoderBackendTest, AnImminentPreparationIsHandedOverOpenBeforeAnyRunInPicture) {
  std::promise<void> opened;
  std::atomic<int> freshRunInPictures{0};
  X265EncoderOptions options{.followMachineSpeed = false};
  options.preparedImminentWait = std::chrono::minutes(10);  // the session comes long before
  options.preparedHooks.onOpened = [&] { opened.set_value(); };
  // The session's own encoder, given back as it ends, is run in from where it stopped.
  options.preparedHooks.beforeRunInPicture = [&](std::int64_t coded) {
    if (coded == 0) ++freshRunInPictures;
  };
  X265EncoderBackend backend(options);
  backend.prepareAhead({640, 360, true}, 60, PreparationUrgency::imminent);
  opened.get_future().wait();

  const auto clip = testing::encodeClip(backend, 640, 360, 3);
  ASSERT_EQ(clip.samples.size(), 3u);
  EXPECT_TRUE(clip.samples[0].isKeyFrame);
  EXPECT_EQ(backend.preparedSessionsTaken(), 1);
  EXPECT_EQ(freshRunInPictures.load(), 0);
}

TEST(X265EncoderBackendTest, ASessionDropsAPreparationThatHasNotBegunOpening) {
  HeldPreparation preparation;
  X265EncoderBackend backend(preparation.options());
  backend.prepareAhead({640, 360, true}, 60);
  preparation.started.get_future().wait();

  // The preparation is held before it opens anything: the session opens its own encoder and
  // its frames all come while the preparation is still held.
  const auto clip = testing::encodeClip(backend, 640, 360, 3);
  EXPECT_EQ(clip.samples.size(), 3u);
  EXPECT_EQ(backend.preparedSessionsTaken(), 0);

  // The preparation was dropped as the session opened: it is not kept for the next session.
  preparation.release.set_value();
  preparation.ended.get_future().wait();
  const auto next = testing::encodeClip(backend, 640, 360, 1);
  EXPECT_EQ(next.samples.size(), 1u);
  EXPECT_EQ(backend.preparedSessionsTaken(), 0);
}

// Once no session is likely to follow, what was prepared, or is being prepared, serves a
// session only for the linger (a phone that paired, coming back to view).
TEST(X265EncoderBackendTest, DroppedPreparationsServeOnlyForTheirLinger) {
  for (const bool whileRunning : {false, true}) {
    for (const auto linger : {std::chrono::milliseconds(0), std::chrono::milliseconds(60'000)}) {
      SCOPED_TRACE(::testing::Message() << "while running: " << whileRunning << ", linger " << linger.count());
      HeldPreparation preparation;
      auto options = preparation.options();
      options.preparedLinger = linger;
      X265EncoderBackend backend(options);
      if (!whileRunning) preparation.release.set_value();
      backend.prepareAhead({320, 180, true}, 60);
      if (whileRunning) {
        preparation.started.get_future().wait();
        backend.dropPreparedAhead();
        preparation.release.set_value();
      }
      preparation.ended.get_future().wait();
      if (!whileRunning) backend.dropPreparedAhead();
      EXPECT_EQ(testing::encodeClip(backend, 320, 180, 2).samples.size(), 2u);
      EXPECT_EQ(backend.preparedSessionsTaken(), linger.count() > 0 ? 1 : 0);
    }
  }
}

TEST(X265EncoderBackendTest, APreparedEncoderServesOnlyItsOwnSizeAndFrameRate) {
  struct Case {
    EncoderSessionSpec prepared;
    std::int32_t framesPerSecond;
    std::int64_t taken;
  };
  // encodeClip opens 320 x 180 at 60 frames a second.
  for (const Case& c : {Case{{320, 180, true}, 60, 1}, Case{{320, 184, true}, 60, 0}, Case{{320, 180, true}, 30, 0},
                        Case{{20, 20, true}, 60, 0}}) {
    HeldPreparation preparation;
    X265EncoderBackend backend(preparation.options());
    preparation.release.set_value();
    backend.prepareAhead(c.prepared, c.framesPerSecond);
    preparation.ended.get_future().wait();
    EXPECT_EQ(testing::encodeClip(backend, 320, 180, 2).samples.size(), 2u);
    EXPECT_EQ(backend.preparedSessionsTaken(), c.taken) << c.prepared.width << "x" << c.prepared.height << "@"
                                                        << c.framesPerSecond;
  }
}

TEST(X265EncoderBackendTest, MovingPictureRoundTripsThroughTheDecoder) {
  X265EncoderBackend backend;
  const auto clip = testing::encodeClip(backend, 640, 360, 120, {60});
  ASSERT_EQ(clip.samples.size(), 120u);

  const EncodedSample& first = clip.samples.front();
  ASSERT_EQ(first.parameterSets.size(), 3u);
  EXPECT_EQ(hevc::nalType(first.parameterSets[0]), hevc::kVps);
  EXPECT_EQ(hevc::nalType(first.parameterSets[1]), hevc::kSps);
  EXPECT_EQ(hevc::nalType(first.parameterSets[2]), hevc::kPps);
  EXPECT_EQ(keyFrameIndices(clip.samples), (std::vector<int>{0, 60}));
  for (std::size_t i = 0; i < clip.samples.size(); ++i) {
    const EncodedSample& sample = clip.samples[i];
    EXPECT_EQ(sample.presentationTime, frameTime(static_cast<int>(i)));
    EXPECT_EQ(sample.decodeTime, sample.presentationTime);
    EXPECT_EQ(sample.duration, frameTime(1));
    EXPECT_EQ(sample.parameterSets, first.parameterSets);
    auto units = hevc::splitLengthPrefixed(sample.data);
    ASSERT_TRUE(units.has_value()) << "frame " << i;
    for (ByteView nal : *units) {
      const int type = hevc::nalType(nal);
      EXPECT_TRUE(type != hevc::kVps && type != hevc::kSps && type != hevc::kPps) << "frame " << i;
    }
    EXPECT_EQ(hevc::containsIrap(sample.data), sample.isKeyFrame) << "frame " << i;
  }

  const auto decoded = decodeAll(clip.samples);
  ASSERT_EQ(decoded.answers.size(), 120u);
  double worst = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < decoded.answers.size(); ++i) {
    const auto& [status, picture] = decoded.answers[i];
    ASSERT_EQ(status, VideoStatus::ok) << "frame " << i;
    ASSERT_TRUE(picture.has_value()) << "frame " << i;
    EXPECT_EQ(picture->presentationTime, clip.samples[i].presentationTime);
    EXPECT_EQ(picture->picture->format(), PixelFormat::nv12);
    worst = std::min(worst, lumaPsnr(*picture->picture, *clip.sources[i]));
  }
  EXPECT_GT(worst, 30.0);
}

TEST(X265EncoderBackendTest, LoweringTheBitrateWhileEncodingShrinksTheFrames) {
  // On a loaded machine the speed floor would shrink the frames before the bitrate drops.
  X265EncoderBackend backend({.followMachineSpeed = false});
  auto session = backend.createSession({640, 360, true}).value();
  for (const auto& property : testing::lowLatencyProperties(4'000'000, 30)) {
    ASSERT_EQ(session->setProperty(property), VideoStatus::ok);
  }
  AnswerLog<EncodedSample> log;
  const auto encodeRange = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      auto picture = patternPicture(PixelFormat::nv12, 640, 360, i, TestPatternKind::detailed);
      ASSERT_EQ(session->encode(picture, frameTime(i, 30), frameTime(1, 30), false, log.handler()), VideoStatus::ok);
    }
    ASSERT_EQ(session->completeFrames(), VideoStatus::ok);
  };
  encodeRange(0, 60);
  ASSERT_EQ(session->setProperty(AverageBitRate{400'000}), VideoStatus::ok);
  ASSERT_EQ(session->setProperty(DataRateLimits{400'000 * 1.5 / 8, 1.0}), VideoStatus::ok);
  encodeRange(60, 120);

  const auto answers = log.answers();
  ASSERT_EQ(answers.size(), 120u);
  const auto meanBytes = [&](int from, int to) {
    double total = 0;
    for (int i = from; i < to; ++i) total += static_cast<double>(answers[i].second->data.size());
    return total / (to - from);
  };
  const double before = meanBytes(30, 60);
  const double after = meanBytes(90, 120);
  EXPECT_LT(after, before / 3) << "before=" << before << " after=" << after;
  // 400 kbit/s at 30 frames per second is about 1700 bytes a frame; allow the buffer's slack.
  EXPECT_LT(after, 4000.0);
}

// A clock on which every reading comes `step` seconds after the one before: each encode seems
// to take `step`.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(double step) : step_(step) {}
  double wallNow() const override { return monotonicNow(); }
  double monotonicNow() const override { return step_ * static_cast<double>(readings_.fetch_add(1)); }
  double continuousNow() const override { return monotonicNow(); }

 private:
  const double step_;
  mutable std::atomic<std::int64_t> readings_{0};
};

TEST(X265EncoderBackendTest, AMachineTooSlowForTheFrameRateGetsCoarserFasterFramesUnlessTheSpeedIsNotFollowed) {
  // Every encode seems to take 50 ms, three frame intervals at 60 frames a second.
  SteppingClock slow(0.05);
  const auto meanBytes = [](const testing::Clip& clip) {
    double total = 0;
    for (std::size_t i = 20; i < clip.samples.size(); ++i) total += static_cast<double>(clip.samples[i].data.size());
    return total / static_cast<double>(clip.samples.size() - 20);
  };
  X265EncoderBackend following({.clock = &slow});
  X265EncoderBackend ignoring({.followMachineSpeed = false, .clock = &slow});
  const auto coarse = testing::encodeClip(following, 320, 180, 40);
  const auto fine = testing::encodeClip(ignoring, 320, 180, 40);
  ASSERT_EQ(coarse.samples.size(), 40u);
  ASSERT_EQ(fine.samples.size(), 40u);
  EXPECT_LT(meanBytes(coarse), meanBytes(fine) / 2) << "coarse=" << meanBytes(coarse) << " fine=" << meanBytes(fine);
  // Meanwhile the library skips the work the faster settings leave out.
  EXPECT_GT(following.fastPictures(), 20);
  EXPECT_EQ(ignoring.fastPictures(), 0);
  // Coarser, not broken: the pictures still decode close to their sources.
  const Decoded decoded = decodeAll(coarse.samples);
  ASSERT_EQ(decoded.answers.size(), 40u);
  ASSERT_TRUE(decoded.answers.back().second);
  EXPECT_GT(lumaPsnr(*decoded.answers.back().second->picture, *coarse.sources.back()), 28.0);
}

// On a still screen a decoder that lost a frame and kept going shows the damage until the next
// key frame: the periodic one heals it on time without an ask; without an interval nothing does.
TEST(X265EncoderBackendTest, ThePeriodicKeyFrameHealsADecoderThatLostAFrame) {
  constexpr int kWidth = 320;
  constexpr int kHeight = 192;
  constexpr int kFrames = 45;
  constexpr int kLost = 12;
  constexpr int kInterval = 30;
  X265EncoderBackend backend({.followMachineSpeed = false});
  const auto still = patternPicture(PixelFormat::i420, kWidth, kHeight, 0, TestPatternKind::detailed);
  const auto encode = [&](std::int32_t interval) {
    auto session = backend.createSession({kWidth, kHeight, true}).value();
    for (const auto& property : testing::lowLatencyProperties(2'000'000)) {
      EXPECT_EQ(session->setProperty(property), VideoStatus::ok);
    }
    EXPECT_EQ(session->setProperty(MaxKeyFrameInterval{interval}), VideoStatus::ok);
    AnswerLog<EncodedSample> log;
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_EQ(session->encode(still, frameTime(i), frameTime(1), false, log.handler()), VideoStatus::ok);
    }
    EXPECT_EQ(session->completeFrames(), VideoStatus::ok);
    std::vector<EncodedSample> samples;
    for (auto& answer : log.answers()) samples.push_back(*answer.second);
    return samples;
  };
  // The frames of `samples` without `lost`, decoded: PSNR by frame index.
  const auto decodedPsnr = [&](std::vector<EncodedSample> samples, int lost) {
    std::map<int, double> psnr;
    samples.erase(samples.begin() + lost);
    const Decoded decoded = decodeAll(samples);
    for (const auto& [status, picture] : decoded.answers) {
      if (status != VideoStatus::ok || !picture) continue;
      psnr[static_cast<int>(std::lround(picture->presentationTime.seconds() * 60))] = lumaPsnr(*picture->picture, *still);
    }
    return psnr;
  };
  const auto worst = [](const std::map<int, double>& psnr, int from, int to) {
    double value = std::numeric_limits<double>::infinity();
    for (int i = from; i < to; ++i) value = std::min(value, psnr.contains(i) ? psnr.at(i) : 0.0);
    return value;
  };

  const auto periodic = encode(kInterval);
  const auto plain = encode(0);
  EXPECT_EQ(keyFrameIndices(periodic), (std::vector<int>{0, kInterval}));
  EXPECT_EQ(keyFrameIndices(plain), (std::vector<int>{0}));
  for (const auto* samples : {&periodic, &plain}) {
    const auto lossy = decodedPsnr(*samples, kLost);
    EXPECT_GT(worst(lossy, 0, kLost), 30.0);
    EXPECT_LT(worst(lossy, kLost + 1, kInterval), 25.0) << "the loss shows";
  }
  EXPECT_GT(worst(decodedPsnr(periodic, kLost), kInterval, kFrames), 30.0);
  EXPECT_LT(worst(decodedPsnr(plain, kLost), kInterval, kFrames), 25.0);
}

// Every picture is coded, whatever its layout and size; only an I420 picture of the session's
// size (the preferred layout) is coded where it lies, without a conversion.
TEST(X265EncoderBackendTest, PicturesOfAnyLayoutAndSizeAreBroughtToTheSessionSize) {
  struct Case {
    const char* name;
    PixelFormat format;
    int sourceWidth, sourceHeight;
    int width, height;
    std::optional<DownsamplingMode> downsampling;
    bool converted;
  };
  const std::vector<Case> cases = {
      {"nv12 same size", PixelFormat::nv12, 320, 180, 320, 180, std::nullopt, true},
      {"i420 same size", PixelFormat::i420, 320, 180, 320, 180, std::nullopt, false},
      {"nv12 shrunk by averaging", PixelFormat::nv12, 1280, 720, 320, 180, DownsamplingMode::average, true},
      {"i420 enlarged", PixelFormat::i420, 160, 90, 320, 180, std::nullopt, true},
      {"smallest session", PixelFormat::nv12, 16, 16, 16, 16, std::nullopt, true},
      {"narrower than a coding tree", PixelFormat::nv12, 24, 90, 24, 90, std::nullopt, true},
      {"lower than a coding tree, width off the block grid", PixelFormat::i420, 90, 20, 90, 20, std::nullopt, false},
  };
  X265EncoderBackend backend;
  EXPECT_EQ(backend.preferredPixelFormat(), PixelFormat::i420);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t convertedBefore = backend.convertedPictures();
    auto session = backend.createSession({c.width, c.height, true}).value();
    for (const auto& property : testing::lowLatencyProperties(4'000'000)) {
      ASSERT_EQ(session->setProperty(property), VideoStatus::ok);
    }
    ASSERT_EQ(session->setProperty(PixelTransfer{ScalingMode::normal, c.downsampling}), VideoStatus::ok);
    AnswerLog<EncodedSample> log;
    std::vector<std::shared_ptr<PixelBuffer>> references;
    PictureScaler scaler;
    for (int i = 0; i < 10; ++i) {
      auto source = patternPicture(c.format, c.sourceWidth, c.sourceHeight, i);
      auto reference = PixelBuffer::make(PixelFormat::nv12, c.width, c.height);
      const auto filter = c.downsampling ? PictureScaler::Filter::area : PictureScaler::Filter::bilinear;
      ASSERT_TRUE(scaler.scale(*source, *reference, filter));
      references.push_back(reference);
      ASSERT_EQ(session->encode(source, frameTime(i), frameTime(1), false, log.handler()), VideoStatus::ok);
    }
    ASSERT_EQ(session->completeFrames(), VideoStatus::ok);
    EXPECT_EQ(backend.convertedPictures() - convertedBefore, c.converted ? 10 : 0);
    std::vector<EncodedSample> samples;
    for (auto& answer : log.answers()) samples.push_back(*answer.second);
    const auto decoded = decodeAll(samples);
    ASSERT_EQ(decoded.answers.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
      const auto& picture = decoded.answers[i].second;
      ASSERT_TRUE(picture.has_value());
      EXPECT_EQ(picture->picture->width(), c.width);
      EXPECT_EQ(picture->picture->height(), c.height);
      EXPECT_GT(lumaPsnr(*picture->picture, *references[i]), 30.0) << "frame " << i;
    }
  }
}

TEST(X265EncoderBackendTest, ImpossibleSizesAndSettingsAreRefused) {
  X265EncoderBackend backend;
  struct SizeCase {
    int width, height;
    bool ok;
  };
  for (const SizeCase& c : std::vector<SizeCase>{
           {16, 16, true}, {8192, 16, true}, {0, 0, false}, {14, 16, false}, {17, 16, false}, {8194, 64, false}}) {
    const auto session = backend.createSession({c.width, c.height, true});
    EXPECT_EQ(session.has_value(), c.ok) << c.width << "x" << c.height;
    if (!c.ok) {
      EXPECT_EQ(session.error(), VideoStatus::badParameter);
    }
  }

  auto session = backend.createSession({64, 64, true}).value();
  struct PropertyCase {
    EncoderProperty property;
    VideoStatus status;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const PropertyCase& c : std::vector<PropertyCase>{
           {RealTime{false}, VideoStatus::ok},
           {AllowFrameReordering{true}, VideoStatus::unsupported},
           {ExpectedFrameRate{0}, VideoStatus::badParameter},
           {MaxKeyFrameInterval{-1}, VideoStatus::badParameter},
           {MaxKeyFrameIntervalDuration{nan}, VideoStatus::badParameter},
           {AverageBitRate{0}, VideoStatus::badParameter},
           {DataRateLimits{-5, 1}, VideoStatus::badParameter},
           {DataRateLimits{1000, 0}, VideoStatus::badParameter},
       }) {
    EXPECT_EQ(session->setProperty(c.property), c.status) << encoderPropertyName(c.property);
  }
  EXPECT_EQ(session->encode(nullptr, frameTime(0), frameTime(1), false, [](auto, auto) {}), VideoStatus::badParameter);
}

// The library moves its workers onto every core of their NUMA node as they start; a program
// given fewer cores (taskset, a service's CPUAffinity=) keeps them on those.
// Hands frame `index` of a 64 x 64 pattern to `session`.
VideoStatus encodeSmall(EncoderSession& session, int index, EncodeHandler handler) {
  return session.encode(patternPicture(PixelFormat::nv12, 64, 64, index), frameTime(index), frameTime(1), false,
                        std::move(handler));
}

TEST(X265EncoderBackendTest, TheLibrarysWorkersStayOnTheCoresTheProgramWasGiven) {
  testing::NarrowedCpuMask program;
  if (!program.possible()) GTEST_SKIP() << "needs two cores";
  program.apply();
  X265EncoderBackend backend;
  auto session = backend.createSession({64, 64, true}).value();
  AnswerLog<EncodedSample> log;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(encodeSmall(*session, i, log.handler()), VideoStatus::ok);
  ASSERT_EQ(session->completeFrames(), VideoStatus::ok);
  EXPECT_EQ(log.answers().size(), 3u);
  EXPECT_EQ(program.threadsOutside(), 0);
}

TEST(X265EncoderBackendTest, TheCoresAreKeptAwakeForAFrameAfterStillnessOnly) {
  struct Case {
    std::optional<std::chrono::milliseconds> stillness;
    std::uint64_t holds;  // for three frames, each handed over once the one before is encoded
  };
  const Case cases[] = {
      {std::chrono::hours(1), 1},  // only the first: nothing was encoded before it
      {std::chrono::milliseconds(0), 3},
  };
  for (const Case& c : cases) {
    X265EncoderBackend backend({.stillness = c.stillness});
    ASSERT_TRUE(backend.wakefulCores());
    auto session = backend.createSession({64, 64, true}).value();
    AnswerLog<EncodedSample> log;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(encodeSmall(*session, i, log.handler()), VideoStatus::ok);
      ASSERT_EQ(session->completeFrames(), VideoStatus::ok);
    }
    EXPECT_EQ(log.answers().size(), 3u);
    EXPECT_EQ(backend.wakefulCores()->holdsTaken(), c.holds) << c.stillness->count() << " ms";
  }
  EXPECT_FALSE(X265EncoderBackend({.stillness = std::nullopt}).wakefulCores()) << "turned off";
}

TEST(X265EncoderBackendTest, FramesHandedOverWhileOthersWaitAreNotAfterStillness) {
  X265EncoderBackend backend({.stillness = std::chrono::milliseconds(0)});
  auto session = backend.createSession({64, 64, true}).value();
  AnswerLog<EncodedSample> log;
  // The first frame's handler holds the worker until the others are handed over: the second
  // finds nothing waiting (stillness is 0), the rest find it waiting.
  std::promise<void> handedOver;
  std::shared_future<void> allHandedOver = handedOver.get_future().share();
  std::promise<void> firstAnswered;
  ASSERT_EQ(encodeSmall(*session, 0,
                        [&](VideoStatus, std::optional<EncodedSample>) {
                          firstAnswered.set_value();
                          allHandedOver.wait();
                        }),
            VideoStatus::ok);
  firstAnswered.get_future().wait();
  for (int i = 1; i < 5; ++i) ASSERT_EQ(encodeSmall(*session, i, log.handler()), VideoStatus::ok);
  handedOver.set_value();
  ASSERT_EQ(session->completeFrames(), VideoStatus::ok);
  EXPECT_EQ(log.answers().size(), 4u);
  EXPECT_EQ(backend.wakefulCores()->holdsTaken(), 2u);
}

TEST(X265EncoderBackendTest, InvalidateStopsAnswersAndReleasesPictures) {
  X265EncoderBackend backend;
  auto session = backend.createSession({640, 360, true}).value();
  ASSERT_EQ(session->prepareToEncode(), VideoStatus::ok);
  auto log = std::make_shared<AnswerLog<EncodedSample>>();
  std::vector<std::shared_ptr<PixelBuffer>> pictures;
  for (int i = 0; i < 30; ++i) {
    pictures.push_back(patternPicture(PixelFormat::nv12, 640, 360, i));
    ASSERT_EQ(session->encode(pictures.back(), frameTime(i), frameTime(1), false, log->handler()), VideoStatus::ok);
  }
  session->invalidate();
  const std::size_t answered = log->size();
  EXPECT_LE(answered, 30u);
  for (const auto& picture : pictures) EXPECT_EQ(picture.use_count(), 1);

  EXPECT_EQ(session->encode(pictures[0], frameTime(0), frameTime(1), false, log->handler()),
            VideoStatus::invalidSession);
  EXPECT_EQ(session->setProperty(AverageBitRate{1'000'000}), VideoStatus::invalidSession);
  EXPECT_EQ(session->prepareToEncode(), VideoStatus::invalidSession);
  EXPECT_EQ(session->completeFrames(), VideoStatus::invalidSession);
  session.reset();
  EXPECT_EQ(log->size(), answered);
}

TEST(X265EncoderBackendTest, HandlersMayWaitOnNothingButMayEndTheSession) {
  X265EncoderBackend backend;
  std::shared_ptr<EncoderSession> session = backend.createSession({64, 64, true}).value();
  std::promise<VideoStatus> completeFromHandler;
  ASSERT_EQ(session->encode(patternPicture(PixelFormat::nv12, 64, 64, 0), frameTime(0), frameTime(1), false,
                            [&](VideoStatus, std::optional<EncodedSample>) {
                              completeFromHandler.set_value(session->completeFrames());
                            }),
            VideoStatus::ok);
  EXPECT_EQ(completeFromHandler.get_future().get(), VideoStatus::wouldDeadlock);

  // The last owner lets go from inside a handler; later frames are dropped uncalled.
  std::promise<void> submitted;
  std::shared_future<void> allSubmitted = submitted.get_future().share();
  std::promise<void> released;
  int laterAnswers = 0;
  std::weak_ptr<EncoderSession> watcher = session;
  for (int i = 1; i < 4; ++i) {
    ASSERT_EQ(session->encode(patternPicture(PixelFormat::nv12, 64, 64, i), frameTime(i), frameTime(1), false,
                              [&, i](VideoStatus, std::optional<EncodedSample>) {
                                if (i == 1) {
                                  allSubmitted.wait();
                                  session.reset();
                                  released.set_value();
                                } else {
                                  ++laterAnswers;
                                }
                              }),
              VideoStatus::ok);
  }
  submitted.set_value();
  released.get_future().get();
  EXPECT_TRUE(watcher.expired());
  EXPECT_EQ(laterAnswers, 0);
}

}  // namespace
}  // namespace tavrel
