#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "core/models/audio_stream_types.h"

namespace tavrel {

// Sits between the network and an audio decoder: takes bundles in whatever order and number
// they arrive, drops late and duplicate ones, and hands them back one per pull in sequence
// order, asking for concealment of a missing bundle and answering silence while it fills.
//
// Its depth follows a target that starts at 60 ms and, when the caller passes arrival times,
// follows the measured arrival spread between 60 and 300 ms; it trims itself when it runs too
// deep and refills when it runs too shallow.
//
// A plain value without locks: its owner serialises every call.
class AudioJitterBuffer {
 public:
  static constexpr std::int64_t latenessWindow = 500;

  struct Counters {
    std::int64_t lost = 0;       // an expected bundle was missing at pull time: conceal
    std::int64_t late = 0;       // arrived behind the next expected sequence
    std::int64_t duplicate = 0;  // its sequence was already pending
    std::int64_t over = 0;       // discarded from the head: the buffer was too deep
    std::int64_t under = 0;      // a pull found the buffer empty outside filling
    std::int64_t deepen = 0;     // back to filling: ran too shallow, or the target grew
    bool operator==(const Counters&) const = default;
  };

  struct Output {
    enum class Kind : std::uint8_t { bundle, conceal, silence };
    Kind kind = Kind::silence;
    AudioBundle bundle;  // only for `bundle`
    // Bundles discarded from the head (the buffer trimmed itself) since the bundle handed out
    // before this one: above 0, this bundle does not follow on from that audio, and the player
    // joins the two without a step.
    std::int64_t trimmedBefore = 0;

    static Output makeBundle(AudioBundle bundle, std::int64_t trimmedBefore = 0) {
      return {Kind::bundle, std::move(bundle), trimmedBefore};
    }
    static Output conceal() { return {Kind::conceal, {}}; }
    static Output silence() { return {Kind::silence, {}}; }
    bool operator==(const Output&) const = default;
  };

  enum class Insertion : std::uint8_t { accepted, late, duplicate };

  // A duration of 0 or less means the default, 20 ms.
  explicit AudioJitterBuffer(double bundleMillis);

  // `arrivedAt`: the receiver's arrival time in seconds on any monotonic clock; none when the
  // caller does not measure arrivals (the target then stays where it is).
  Insertion insert(AudioBundle bundle, std::optional<double> arrivedAt = std::nullopt);
  Output next();
  // Empties the buffer for a new stream, with a new bundle duration when one above 0 is given.
  // Counters, target and measured spread are kept.
  void reset(std::optional<double> bundleMillis = std::nullopt);
  // Discards the oldest bundles until no more than the target count remain.
  void dropBacklog();
  Counters takeCounters();

  const Counters& counters() const { return counters_; }
  std::int64_t bundleCount() const { return static_cast<std::int64_t>(pending_.size()); }
  double depthMillis() const { return static_cast<double>(bundleCount()) * bundleMillis_; }
  double bundleMillis() const { return bundleMillis_; }
  double targetMillis() const { return targetMillis_; }
  double latenessMillis() const { return latenessMillis_; }
  std::int64_t targetBundleCount() const;
  double maxMillis() const;
  std::int64_t maxBundleCount() const;

  // Wrap-around order of 32-bit sequences: b lies 1 to 2^31 - 2 steps after a.
  static bool isBefore(std::uint32_t a, std::uint32_t b);

 private:
  // The ring of arrival offsets: each arrival's time minus where it should have arrived
  // relative to the first arrival since the ring restarted.
  struct Lateness {
    std::vector<double> offsets;
    std::int64_t nextSlot = 0;
    std::int64_t count = 0;
    std::int64_t position = 0;
    std::optional<std::uint32_t> lastSequence;

    void restart() {
      nextSlot = 0;
      count = 0;
      position = 0;
      lastSequence.reset();
    }
  };

  // Bundles in about one second.
  std::int64_t bundlesPerSecond() const;
  void noteArrival(std::uint32_t sequence, double arrivedAt);
  void estimateTarget();
  void restartSettleWindow();
  // Whether the pull should refill (the window saw the buffer run short); may drop the head.
  bool settleCheck();
  void dropHead();

  std::deque<AudioBundle> pending_;
  std::optional<std::uint32_t> nextSequence_;
  bool isFilling_ = true;
  Counters counters_;
  double bundleMillis_;
  double targetMillis_;
  double latenessMillis_ = 0;
  Lateness lateness_;
  std::int64_t arrivalsSinceEstimate_ = 0;
  std::optional<double> lastArrival_;
  std::int64_t settlePulls_ = 0;
  std::int64_t settleMinDepth_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t settleMaxDepth_ = 0;
  // Head drops since the last bundle handed out.
  std::int64_t trimmedSincePull_ = 0;
  std::vector<double> sortScratch_;
};

}  // namespace tavrel
