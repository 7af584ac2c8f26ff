#pragma once

#include <expected>

#include "base/byte_buffer.h"
#include "platform/video/video_status.h"

namespace tavrel::hevc {

// The picture size a sequence parameter set announces: the coded size and the conformance
// window, the luma samples a decoder crops from each edge before it shows a picture.
struct PictureCrop {
  int codedWidth = 0;
  int codedHeight = 0;
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;

  int width() const { return codedWidth - left - right; }
  int height() const { return codedHeight - top - bottom; }
  friend bool operator==(const PictureCrop&, const PictureCrop&) = default;
};

// Reads the size from an SPS NAL unit (its 2-byte header included). Only single-layer 4:2:0
// streams are read (what the encoders here write): `unsupported` for others, `badData` when the
// bytes end early or do not parse.
std::expected<PictureCrop, VideoStatus> readPictureCrop(ByteView sps);

// The SPS with `right` and `bottom` more luma samples cropped (even counts: the window counts
// in chroma samples) and every other field bit for bit as it was. Lets an encoder code a
// picture padded up to the size it needs while decoders show the size that was asked for.
// Fails as readPictureCrop does; `badParameter` for odd or negative counts or a crop that
// leaves no picture.
std::expected<Bytes, VideoStatus> cropMore(ByteView sps, int right, int bottom);

}  // namespace tavrel::hevc
