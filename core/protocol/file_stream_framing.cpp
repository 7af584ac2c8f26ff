#include "core/protocol/file_stream_framing.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/check.h"

namespace tavrel {

Bytes FileStreamFraming::header(const Uuid& transferID) {
  Bytes out;
  out.reserve(1 + transferIDByteCount);
  out.push_back(streamKind);
  out.insert(out.end(), transferID.bytes.begin(), transferID.bytes.end());
  return out;
}

Bytes FileStreamFraming::chunkFrame(ByteView data) {
  TAVREL_CHECK(!data.empty() && data.size() <= std::numeric_limits<std::uint32_t>::max(),
               "a file chunk holds 1 byte to 4 GiB");
  const auto length = static_cast<std::uint32_t>(data.size());
  Bytes out;
  out.reserve(1 + chunkLengthByteCount + data.size());
  out.push_back(static_cast<std::uint8_t>(Tag::chunk));
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes FileStreamFraming::endFrame(ByteView sha256) {
  if (sha256.size() != digestByteCount) return Bytes{static_cast<std::uint8_t>(Tag::abort)};
  Bytes out;
  out.reserve(1 + digestByteCount);
  out.push_back(static_cast<std::uint8_t>(Tag::end));
  out.insert(out.end(), sha256.begin(), sha256.end());
  return out;
}

std::expected<Uuid, FileStreamFraming::ReadError> FileStreamFraming::parseTransferID(ByteView bytes) {
  if (bytes.size() != transferIDByteCount) return std::unexpected(ReadError::malformed);
  Uuid id;
  std::copy(bytes.begin(), bytes.end(), id.bytes.begin());
  return id;
}

std::expected<FileStreamFraming::Tag, FileStreamFraming::ReadError> FileStreamFraming::parseTag(ByteView bytes) {
  if (bytes.empty() || bytes[0] < 1 || bytes[0] > 3) return std::unexpected(ReadError::malformed);
  return static_cast<Tag>(bytes[0]);
}

std::expected<std::uint32_t, FileStreamFraming::ReadError> FileStreamFraming::parseChunkLength(
    ByteView bytes, std::int64_t maxChunkBytes) {
  if (bytes.size() != chunkLengthByteCount) return std::unexpected(ReadError::malformed);
  const std::uint32_t length = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                               static_cast<std::uint32_t>(bytes[2]) << 16 |
                               static_cast<std::uint32_t>(bytes[3]) << 24;
  if (length == 0) return std::unexpected(ReadError::malformed);
  if (static_cast<std::int64_t>(length) > maxChunkBytes) return std::unexpected(ReadError::chunkTooLarge);
  return length;
}

FileStreamReader::FileStreamReader(std::int64_t maxChunkBytes) : maxChunkBytes_(maxChunkBytes) {}

bool FileStreamReader::gather(ByteView& bytes, std::size_t want) {
  const std::size_t take = std::min(want - pending_.size(), bytes.size());
  pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
  bytes = bytes.subspan(take);
  return pending_.size() == want;
}

void FileStreamReader::fail(Output& out, FileStreamFraming::ReadError error) {
  if (transferID_) out.events.push_back(End{*transferID_, {}});
  out.error = error;
  state_ = State::done;
  pending_ = {};
}

FileStreamReader::Output FileStreamReader::append(ByteView bytes) {
  using F = FileStreamFraming;
  Output out;
  while (state_ != State::done && !bytes.empty()) {
    switch (state_) {
      case State::header: {
        if (!gather(bytes, F::transferIDByteCount)) break;
        transferID_ = *F::parseTransferID(pending_);
        pending_.clear();
        state_ = State::tag;
        break;
      }
      case State::tag: {
        auto tag = F::parseTag(bytes.first(1));
        bytes = bytes.subspan(1);
        if (!tag) {
          fail(out, tag.error());
          break;
        }
        if (*tag == F::Tag::chunk) {
          state_ = State::length;
        } else if (*tag == F::Tag::end) {
          state_ = State::digest;
        } else {
          out.events.push_back(End{*transferID_, {}});
          state_ = State::done;
        }
        break;
      }
      case State::length: {
        if (!gather(bytes, F::chunkLengthByteCount)) break;
        auto length = F::parseChunkLength(pending_, maxChunkBytes_);
        pending_.clear();
        if (!length) {
          fail(out, length.error());
          break;
        }
        chunkLength_ = *length;
        state_ = State::data;
        break;
      }
      case State::data: {
        // Grows with what arrives: the announced length is only a bound.
        if (!gather(bytes, chunkLength_)) break;
        out.events.push_back(Chunk{*transferID_, offset_, std::exchange(pending_, {})});
        offset_ += chunkLength_;
        state_ = State::tag;
        break;
      }
      case State::digest: {
        if (!gather(bytes, F::digestByteCount)) break;
        out.events.push_back(End{*transferID_, std::exchange(pending_, {})});
        state_ = State::done;
        break;
      }
      case State::done:
        break;
    }
  }
  return out;
}

FileStreamReader::Output FileStreamReader::close() {
  Output out;
  if (state_ == State::done) return out;
  if (transferID_) out.events.push_back(End{*transferID_, {}});
  state_ = State::done;
  pending_ = {};
  return out;
}

}  // namespace tavrel
