#include "platform/video/pixel_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace tavrel {
namespace {

constexpr int kRowAlignment = 64;

int alignUp(int value) { return (value + kRowAlignment - 1) / kRowAlignment * kRowAlignment; }

bool validSize(int width, int height) {
  return width >= 1 && height >= 1 && width <= PixelBuffer::kMaxSide && height <= PixelBuffer::kMaxSide;
}

int rowBytes(PixelFormat format, int width, int index) {
  const int chromaWidth = (width + 1) / 2;
  if (index == 0) return width;
  return format == PixelFormat::nv12 ? chromaWidth * 2 : chromaWidth;
}

int rows(int height, int index) { return index == 0 ? height : (height + 1) / 2; }

}  // namespace

int PixelBuffer::planeHeight(int index) const { return rows(height_, index); }

int PixelBuffer::planeRowBytes(int index) const { return rowBytes(format_, width_, index); }

std::shared_ptr<PixelBuffer> PixelBuffer::make(PixelFormat format, int width, int height) {
  if (!validSize(width, height)) return nullptr;
  std::shared_ptr<PixelBuffer> buffer(new PixelBuffer(format, width, height));
  std::size_t total = 0;
  std::array<std::size_t, 3> offsets{};
  for (int i = 0; i < buffer->planeCount(); ++i) {
    buffer->strides_[i] = alignUp(rowBytes(format, width, i));
    offsets[i] = total;
    total += static_cast<std::size_t>(buffer->strides_[i]) * rows(height, i);
  }
  void* memory = std::aligned_alloc(kRowAlignment, total);
  if (memory == nullptr) return nullptr;
  std::memset(memory, 0, total);
  buffer->storage_ = std::shared_ptr<void>(memory, [](void* p) { std::free(p); });
  for (int i = 0; i < buffer->planeCount(); ++i) {
    buffer->planes_[i] = static_cast<std::uint8_t*>(memory) + offsets[i];
  }
  return buffer;
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrap(PixelFormat format, int width, int height,
                                               const std::array<std::uint8_t*, 3>& planes,
                                               const std::array<int, 3>& strides,
                                               std::shared_ptr<void> owner) {
  if (!validSize(width, height)) return nullptr;
  std::shared_ptr<PixelBuffer> buffer(new PixelBuffer(format, width, height));
  for (int i = 0; i < buffer->planeCount(); ++i) {
    if (planes[i] == nullptr || strides[i] < rowBytes(format, width, i)) return nullptr;
    buffer->planes_[i] = planes[i];
    buffer->strides_[i] = strides[i];
  }
  buffer->storage_ = std::move(owner);
  return buffer;
}

void PixelBuffer::fill(std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
  for (int i = 0; i < planeCount(); ++i) {
    for (int row = 0; row < planeHeight(i); ++row) {
      std::uint8_t* line = planes_[i] + static_cast<std::ptrdiff_t>(row) * strides_[i];
      if (i == 0) {
        std::memset(line, y, planeRowBytes(0));
      } else if (format_ == PixelFormat::i420) {
        std::memset(line, i == 1 ? cb : cr, planeRowBytes(i));
      } else {
        for (int x = 0; x + 1 < planeRowBytes(1); x += 2) {
          line[x] = cb;
          line[x + 1] = cr;
        }
      }
    }
  }
}

PixelBufferPool::PixelBufferPool(PixelFormat format, int width, int height, std::size_t capacity)
    : format_(format), width_(width), height_(height), capacity_(capacity) {}

std::size_t PixelBufferPool::prefill(std::size_t count) {
  std::size_t wanted = std::min(count, capacity_);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() >= wanted) return idle_.size();
    }
    auto buffer = PixelBuffer::make(format_, width_, height_);
    if (!buffer) return idleCount();
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(buffer));
  }
}

std::shared_ptr<PixelBuffer> PixelBufferPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto buffer = std::move(idle_.back());
      idle_.pop_back();
      return buffer;
    }
  }
  return PixelBuffer::make(format_, width_, height_);
}

bool PixelBufferPool::give(std::shared_ptr<PixelBuffer> buffer) {
  // A buffer someone else still holds could be written to by the pool's next taker
  // while they read it.
  if (!buffer || !buffer->sameLayout(format_, width_, height_) || buffer.use_count() != 1) return false;
  std::lock_guard lock(mutex_);
  if (idle_.size() >= capacity_) return false;
  idle_.push_back(std::move(buffer));
  return true;
}

std::size_t PixelBufferPool::idleCount() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace tavrel
