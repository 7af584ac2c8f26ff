#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrel {

// 8-bit 4:2:0 layouts.
//   nv12: plane 0 luma (1 byte per pixel), plane 1 interleaved Cb,Cr (2 bytes per pixel pair,
//         half height). Black is 16 in plane 0, 128 in plane 1.
//   i420: plane 0 luma, plane 1 Cb, plane 2 Cr (each quarter size).
// Capture delivers whichever the encoder prefers (EncoderBackend::preferredPixelFormat).
// Chroma sizes round up, so odd widths and heights are representable.
enum class PixelFormat : std::uint8_t { nv12, i420 };

// One picture in memory. Buffers are shared by `std::shared_ptr`: an encoder keeps a
// reference only while it reads the pixels, a decoder hands its pictures out this way.
// Whoever writes the pixels must not do so while another party may read them (for an
// encoder: until the frame's handler has been called).
class PixelBuffer {
 public:
  static constexpr int kMaxSide = 16384;

  // A zeroed buffer with rows aligned to 64 bytes; null when a side is below 1 or above
  // kMaxSide, or memory is short.
  static std::shared_ptr<PixelBuffer> make(PixelFormat format, int width, int height);

  // Wraps memory owned elsewhere without copying (a capture's shared-memory image). `owner`
  // is kept alive as long as the buffer; the planes must hold planeHeight(i) rows of
  // `strides[i]` bytes. Null when the size or a stride is impossible.
  static std::shared_ptr<PixelBuffer> wrap(PixelFormat format, int width, int height,
                                           const std::array<std::uint8_t*, 3>& planes,
                                           const std::array<int, 3>& strides,
                                           std::shared_ptr<void> owner);

  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  PixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int planeCount() const { return format_ == PixelFormat::nv12 ? 2 : 3; }

  std::uint8_t* plane(int index) { return planes_[index]; }
  const std::uint8_t* plane(int index) const { return planes_[index]; }
  int stride(int index) const { return strides_[index]; }
  // Rows in the plane and bytes of pixel data per row (without the stride's padding).
  int planeHeight(int index) const;
  int planeRowBytes(int index) const;

  // Paints the whole picture one colour, e.g. (16, 128, 128) for video-range black.
  void fill(std::uint8_t y, std::uint8_t cb, std::uint8_t cr);

  bool sameLayout(PixelFormat format, int width, int height) const {
    return format_ == format && width_ == width && height_ == height;
  }

 private:
  PixelBuffer(PixelFormat format, int width, int height) : format_(format), width_(width), height_(height) {}

  PixelFormat format_;
  int width_;
  int height_;
  std::array<std::uint8_t*, 3> planes_{};
  std::array<int, 3> strides_{};
  std::shared_ptr<void> storage_;
};

// Reusable buffers of one layout, handed out last-in, first-out (the most recently used
// buffer is the one most likely still in cache). Thread-safe.
class PixelBufferPool {
 public:
  // `capacity` bounds how many idle buffers are kept; more given back are let go.
  PixelBufferPool(PixelFormat format, int width, int height, std::size_t capacity);

  PixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Makes idle buffers until `count` are idle (never past the capacity); answers how many are idle.
  std::size_t prefill(std::size_t count);
  // An idle buffer, or a new one when none is idle (null only when memory is short).
  std::shared_ptr<PixelBuffer> take();
  // Keeps the buffer for reuse when it has this pool's layout, is not shared with anyone
  // else and the pool is below capacity; otherwise lets it go. Answers whether it was kept.
  bool give(std::shared_ptr<PixelBuffer> buffer);
  std::size_t idleCount() const;

 private:
  const PixelFormat format_;
  const int width_;
  const int height_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<PixelBuffer>> idle_;
};

}  // namespace tavrel
