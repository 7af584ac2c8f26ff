// The first pictures of a 1920 x 1080 x265 session beside later ones, for a session that opens
// its own encoder and for one that takes over an encoder prepared ahead
// (X265EncoderBackend::prepareAhead, done when a client's session is ready). Every picture is
// a whole-screen change, encoded one at a time: picture 0 is the stream's key frame, 1 to 3
// are "the first three changes", 4 to 11 the later ones. The two kinds of session run in
// turn, so machine load hits both alike. Goal: the first three cost what later ones do
// (`first3_over_later` near 1).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "platform/video/linux/x265_encoder_backend.h"
#include "platform/video/test_pattern.h"

namespace tavrel {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kPictures = 12;

using Clock = std::chrono::steady_clock;

// Milliseconds per picture of one session, from encode() to its answer.
std::vector<double> encodeOneSession(EncoderBackend& backend, const std::vector<std::shared_ptr<PixelBuffer>>& pictures) {
  using namespace encoder_property;
  std::vector<double> times;
  auto session = backend.createSession({kWidth, kHeight, true});
  if (!session) return times;
  for (const EncoderProperty& property : std::vector<EncoderProperty>{
           RealTime{true}, AllowFrameReordering{false}, ExpectedFrameRate{60}, MaxKeyFrameInterval{600},
           MaxKeyFrameIntervalDuration{10.0}, ProfileLevel{}, AverageBitRate{8'000'000}}) {
    (*session)->setProperty(property);
  }
  if ((*session)->prepareToEncode() != VideoStatus::ok) return times;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    std::promise<void> answered;
    const auto started = Clock::now();
    (*session)->encode(pictures[i], MediaTime::make(static_cast<std::int64_t>(i) * 10, 600), MediaTime::make(10, 600),
                       false, [&](VideoStatus, std::optional<EncodedSample>) { answered.set_value(); });
    answered.get_future().wait();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  return times;
}

double mean(const std::vector<double>& values, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += values[i];
  return sum / static_cast<double>(to - from);
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void BM_FirstChangesOwnEncoderBesidePrepared1080p(benchmark::State& state) {
  std::vector<std::shared_ptr<PixelBuffer>> pictures;
  for (int i = 0; i < kPictures; ++i) {
    auto picture = PixelBuffer::make(PixelFormat::i420, kWidth, kHeight);
    drawTestPattern(*picture, i * 37, TestPatternKind::detailed);
    pictures.push_back(std::move(picture));
  }
  std::vector<double> ownFirst, ownLater, preparedFirst, preparedLater;
  for (auto _ : state) {
    // Both at one quality throughout: the speed floor would code a slow first frame coarser.
    X265EncoderBackend own({.followMachineSpeed = false});
    const auto ownTimes = encodeOneSession(own, pictures);

    std::promise<void> prepared;
    X265EncoderOptions options;
    options.followMachineSpeed = false;
    options.preparedHooks.onPrepared = [&] { prepared.set_value(); };
    X265EncoderBackend ahead(options);
    ahead.prepareAhead({kWidth, kHeight, true}, 60);
    prepared.get_future().wait();
    const auto aheadTimes = encodeOneSession(ahead, pictures);
    if (ownTimes.size() != kPictures || aheadTimes.size() != kPictures || ahead.preparedSessionsTaken() != 1) {
      state.SkipWithError("a session failed or did not take the prepared encoder");
      return;
    }
    ownFirst.push_back(mean(ownTimes, 1, 4));
    ownLater.push_back(mean(ownTimes, 4, kPictures));
    preparedFirst.push_back(mean(aheadTimes, 1, 4));
    preparedLater.push_back(mean(aheadTimes, 4, kPictures));
  }
  state.counters["own_first3_ms"] = median(ownFirst);
  state.counters["own_later_ms"] = median(ownLater);
  state.counters["prepared_first3_ms"] = median(preparedFirst);
  state.counters["prepared_later_ms"] = median(preparedLater);
  state.counters["own_first3_over_later"] = median(ownFirst) / median(ownLater);
  state.counters["first3_over_later"] = median(preparedFirst) / median(preparedLater);
}
BENCHMARK(BM_FirstChangesOwnEncoderBesidePrepared1080p)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tavrel
