#pragma once

#include <cstdint>

namespace tavrel {

class PixelBuffer;

// Copies a client's view region out of a captured picture into a picture of the encoder's
// size, a whole picture or one plane at a time. Parts of the region outside the source get a
// fill byte (black margins). Keeps no state; callable from any thread while the caller keeps
// others from touching the buffers.
class FrameCropper final {
 public:
  // One plane in memory: `width` and `height` in samples, `bytesPerRow` with the row padding.
  struct PlaneView {
    std::uint8_t* data = nullptr;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t bytesPerRow = 0;
  };

  // Writes all of `destination` (NV12 or I420) from the region of `source` (either layout)
  // whose top-left corner is (originX, originY) in luma samples, both even so that chroma
  // lines up; margins are video-range black. Within one layout every plane is a row copy; across
  // layouts the chroma is re-laid sample by sample. False, with the destination untouched,
  // for an odd origin or an impossible picture.
  bool cropPicture(const PixelBuffer& source, PixelBuffer& destination, std::int64_t originX,
                   std::int64_t originY) const;

  // Writes plane `plane` of `destination` from the region of `source` whose top-left corner is
  // (originX, originY) in samples of that plane (either may be negative). False, with the
  // destination untouched, when a plane has no size or no memory, or a row cannot hold its
  // samples.
  bool crop(const PixelBuffer& source, PixelBuffer& destination, int plane, int bytesPerPixel,
            std::int64_t originX, std::int64_t originY, std::uint8_t fill) const;

  // The same on raw planes; the source is only read.
  bool cropPlane(const PlaneView& source, const PlaneView& destination, int bytesPerPixel, std::int64_t originX,
                 std::int64_t originY, std::uint8_t fill) const;
};

}  // namespace tavrel
