#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "host/ports/desktop_services.h"
#include "platform/imaging/still_encoder.h"

namespace tavrel {

// The backdrop stills of one capture: a frame scaled down (to 2560 pixels on its longer side,
// 1280 in the reduced data-saver mode; never enlarged) and written as HEIC or JPEG, keeping the
// last still of each variant so that a still whose bytes did not change is answered as
// unchanged with its old generation. One generation counter for all variants, the first still
// 1; it wraps around. A HEIC still that cannot be written falls back to JPEG, stored under the
// JPEG variant.
//
// Thread-safe: scaling and encoding run on the caller's thread outside the lock; only the
// look-up, the comparison, the counter and the store run under it.
class BackdropStillCache final : public HostBackdropCache {
 public:
  static constexpr int kStandardLongestSide = 2560;
  static constexpr int kReducedLongestSide = 1280;
  static constexpr double kStandardQuality = 0.7;
  static constexpr double kReducedQuality = 0.55;

  explicit BackdropStillCache(std::shared_ptr<StillEncoder> encoder) : encoder_(std::move(encoder)) {}

  std::optional<Encoded> encode(const PixelBuffer& picture, const Variant& variant) override;

  std::uint32_t generation() const;
  // The still stored for a variant, if any.
  std::optional<Snapshot> stored(const Variant& variant) const;

 private:
  using Key = std::pair<DataSaverMode, std::uint8_t>;

  const std::shared_ptr<StillEncoder> encoder_;
  mutable std::mutex lock_;
  std::uint32_t generation_ = 0;
  std::map<Key, Snapshot> variants_;
};

}  // namespace tavrel
