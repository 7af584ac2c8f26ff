#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/models/geometry.h"

namespace tavrel {

// A pipeline's record of the display regions that changed since the client was sent its
// current backdrop still, in display points, kept as pairwise non-overlapping rectangles.
//
// From the moment a still is sent the notebook collects the dirty rectangles of every
// captured frame. Once the client confirms that it shows the still, it gates pan re-crops: a
// peep that touches no recorded change is skipped (the client can show that area from the
// still) and whatever an encoded crop covers is erased. Its covered share also decides
// whether a new backdrop request can be answered with "unchanged", so the backdrop ledger
// (which still the client shows, whether the record since then can be trusted, and the latch
// against a second reuse answer) lives here under the same lock.
//
// Thread-safe: the feed runs on the capture thread, the skip rule and the erase on the crop
// queue, the rest on the main executor. One lock guards everything; it is never held while
// calling out, and the caller's crop lock is never held with it.
class DirtyNotebook {
 public:
  static constexpr std::size_t kCapacity = 512;
  static constexpr double kReuseStaleLimit = 0.15;
  static constexpr double kRepaintShare = 0.01;
  static constexpr std::int64_t kLogEvery = 600;

  // --- rectangle operations ---
  // Whether two rectangles overlap with some area (touching edges do not).
  static bool overlaps(const Rect& a, const Rect& b);
  // Whether two rectangles overlap or touch.
  static bool meets(const Rect& a, const Rect& b);
  static Rect unionOf(const Rect& a, const Rect& b);
  // Adds `rect` to `notebook`: every rectangle it overlaps is taken out and absorbed (again
  // until nothing more overlaps), then the grown rectangle is appended.
  static void mergeDirtyRect(Rect rect, std::vector<Rect>& notebook);
  // More than kCapacity rectangles become their one bounding rectangle; tells whether it did.
  static bool collapseNotebook(std::vector<Rect>& notebook);
  // The parts of `rect` outside `peep`: above, below, left and right of their intersection,
  // in that order, each wider and taller than half a point.
  static std::vector<Rect> rectPieces(const Rect& rect, const Rect& peep);

  explicit DirtyNotebook(std::string logPrefix);
  DirtyNotebook(const DirtyNotebook&) = delete;
  DirtyNotebook& operator=(const DirtyNotebook&) = delete;

  // --- the feed (capture thread) ---
  struct FeedOutcome {
    bool forcePeepEncode = false;  // the next crop must be encoded once
    bool repaint = false;          // the frame changed at least 1 % of the display
    bool operator==(const FeedOutcome&) const = default;
  };
  // One captured frame: its dirty rectangles in buffer pixels, none when the capture gave no
  // such information.
  FeedOutcome record(const std::optional<std::vector<Rect>>& dirtyRects, int bufferWidth, int bufferHeight,
                     Size displayPoints);

  // --- the state machine (main) ---
  // A still of `generation` was sent: start collecting afresh, gating off until its ack.
  void startCollect(std::uint32_t generation);
  enum class Ack : std::uint8_t { stale, repeated, matched };
  // The client's backdropApplied. On `matched` the caller forces the next crop and refreshes
  // the peep.
  Ack handleBackdropApplied(std::uint32_t generation);
  // Back to idle: the notebook and the change tracking are dropped.
  void clear(const std::string& reason);
  // The pan settled; `saverSuppressed` is the pan ticks data saver left without a frame.
  void logSettled(std::int64_t saverSuppressed);

  // --- pan re-crops and crops (crop queue) ---
  // Whether a pan re-crop at `peep` can be skipped. A `forced` crop is always encoded.
  bool shouldSkipPanRecrop(bool forced, const Rect& peep);
  // An encoded crop covered `peep`: while gating, what it covered is no longer stale.
  void erase(const Rect& peep);

  // --- the backdrop ledger ---
  // The generation a new request can be answered with, latching the reuse; none when a new
  // still must be encoded.
  std::optional<std::uint32_t> grantReuse(Size displayPoints);
  // The changed share of the display in percent.
  double stalePercent(Size displayPoints) const;
  // An identical re-encode of `generation`: whether "unchanged" may answer it (latches; an
  // idle notebook starts recording again from this moment).
  bool claimReuse(std::uint32_t generation);
  // The record since the client's still can no longer be trusted.
  void invalidateLedger(const std::string& reason);
  // A still encode starts: tracking restarts valid, the latch is released.
  void beginStillEncode();
  // A still of `generation` goes to the client.
  void noteStillSent(std::uint32_t generation);

  struct Snapshot {
    std::vector<Rect> notebook;
    bool collecting = false;
    bool awaitingAck = false;
    bool gating = false;
    std::int64_t panSkips = 0;
    std::int64_t panEncodes = 0;
    std::int64_t nilMeta = 0;
    std::int64_t emptyMeta = 0;
    std::int64_t realMeta = 0;
    std::int64_t eraseEvents = 0;
    std::uint32_t sentGeneration = 0;
    std::uint32_t appliedGeneration = 0;
    bool trackingValid = false;
    bool reuseAwaitingAck = false;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() const;
  bool gating() const;

 private:
  static bool logged(std::int64_t count) { return count == 1 || count % kLogEvery == 0; }
  double coveredArea() const;  // under lock_
  void countPanEncode(const char* reason, const Rect& peep);

  const std::string logPrefix_;
  mutable std::mutex lock_;
  std::vector<Rect> notebook_;
  bool collecting_ = false;
  bool awaitingAck_ = false;
  bool gating_ = false;
  std::int64_t panSkips_ = 0;
  std::int64_t panEncodes_ = 0;
  std::int64_t nilMeta_ = 0;
  std::int64_t emptyMeta_ = 0;
  std::int64_t realMeta_ = 0;
  std::int64_t eraseEvents_ = 0;
  bool nilForceArmed_ = false;
  std::uint32_t sentGeneration_ = 0;
  std::uint32_t appliedGeneration_ = 0;
  bool trackingValid_ = false;
  bool reuseAwaitingAck_ = false;
};

}  // namespace tavrel
