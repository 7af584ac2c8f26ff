#include "host/services/backdrop_still_cache.h"

#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

std::optional<HostBackdropCache::Encoded> BackdropStillCache::encode(const PixelBuffer& picture,
                                                                    const Variant& variant) {
  if (!encoder_) return std::nullopt;
  const bool reduced = variant.dataSaver == DataSaverMode::reduced;
  const auto scaled = encoder_->scale(picture, reduced ? kReducedLongestSide : kStandardLongestSide);
  if (!scaled) return std::nullopt;
  const double quality = reduced ? kReducedQuality : kStandardQuality;
  BackdropFormats format = variant.format == BackdropFormats::heic ? BackdropFormats::heic : BackdropFormats::jpeg;
  auto data = encoder_->encode(*scaled, format == BackdropFormats::heic ? StillFormat::heic : StillFormat::jpeg, quality);
  if (!data) {
    if (format == BackdropFormats::jpeg) return std::nullopt;
    TavrelLogSink::emit("TavrelMac:backdrop %@ encode failed — falling back to jpeg", std::string(format.logToken()));
    format = BackdropFormats::jpeg;
    data = encoder_->encode(*scaled, StillFormat::jpeg, quality);
    if (!data) return std::nullopt;
  }

  std::lock_guard lock(lock_);
  const Key key{variant.dataSaver, format.rawValue};
  if (const auto found = variants_.find(key); found != variants_.end() && found->second.data == *data) {
    return Encoded{found->second, true};
  }
  ++generation_;
  Snapshot snapshot{generation_, std::move(*data), scaled->width, scaled->height, format};
  variants_[key] = snapshot;
  return Encoded{std::move(snapshot), false};
}

std::uint32_t BackdropStillCache::generation() const {
  std::lock_guard lock(lock_);
  return generation_;
}

std::optional<HostBackdropCache::Snapshot> BackdropStillCache::stored(const Variant& variant) const {
  std::lock_guard lock(lock_);
  const auto found = variants_.find(Key{variant.dataSaver, variant.format.rawValue});
  if (found == variants_.end()) return std::nullopt;
  return found->second;
}

}  // namespace tavrel
