#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "base/byte_buffer.h"
#include "base/uuid.h"

namespace tavrel {

// The bytes of one file transfer on its own peer-to-peer unidirectional stream:
//   header  0x38 (the fileBody stream kind), the transfer's 16 identifier bytes;
//   chunk   0x01, length L (u32 little-endian, 1 ≤ L), L bytes of the file;
//   end     0x02, the 32-byte SHA-256 of the whole file;
//   abort   0x03.
// A stream is a header, any number of chunks, then one end or one abort frame. Chunk offsets
// are the running sum of the chunk lengths.
struct FileStreamFraming {
  static constexpr std::size_t transferIDByteCount = 16;
  static constexpr std::size_t digestByteCount = 32;
  static constexpr std::size_t chunkLengthByteCount = 4;
  static constexpr std::uint8_t streamKind = 0x38;

  // Wire bytes are the declaration position plus 1.
  enum class Tag : std::uint8_t { chunk = 1, end = 2, abort = 3 };

  enum class ReadError : std::uint8_t {
    malformed,      // cannot be a header, tag or length (a length of 0 included)
    chunkTooLarge,  // a chunk length above the reader's limit
  };

  static Bytes header(const Uuid& transferID);
  // `data` is never empty and below 4 GiB: senders frame at most their chunk size.
  static Bytes chunkFrame(ByteView data);
  // The end frame for a 32-byte digest; for any other length, the empty one included, the
  // abort frame. Finishing with an empty digest is how a sender gives up.
  static Bytes endFrame(ByteView sha256);

  static std::expected<Uuid, ReadError> parseTransferID(ByteView bytes);
  // Reads the first byte only.
  static std::expected<Tag, ReadError> parseTag(ByteView bytes);
  // `maxChunkBytes` in 0 ... 4294967295.
  static std::expected<std::uint32_t, ReadError> parseChunkLength(ByteView bytes, std::int64_t maxChunkBytes);

  FileStreamFraming() = delete;
};

// Reads one file stream as its bytes arrive (after the stream-kind byte that chose this
// reader) and turns it into the transfer events the LAN carries as messages: chunks at their
// offsets, then the end with its digest. An abort frame, a malformed frame and a stream that
// breaks off after its header all end the transfer with an empty digest, so the receiver
// always learns that the transfer is over. A stream that breaks off within its header names no
// transfer and delivers nothing.
class FileStreamReader {
 public:
  struct Chunk {
    Uuid transferID;
    std::uint64_t offset = 0;
    Bytes bytes;
    bool operator==(const Chunk&) const = default;
  };
  struct End {
    Uuid transferID;
    Bytes sha256;  // empty: the transfer was aborted
    bool operator==(const End&) const = default;
  };
  using Event = std::variant<Chunk, End>;

  struct Output {
    std::vector<Event> events;
    std::optional<FileStreamFraming::ReadError> error;  // the stream is done after one
    bool operator==(const Output&) const = default;
  };

  explicit FileStreamReader(std::int64_t maxChunkBytes);

  // Bytes after the end or abort frame, or after an error, are ignored.
  Output append(ByteView bytes);
  // The stream ended: a transfer still open ends as an abort.
  Output close();

  bool isDone() const { return state_ == State::done; }
  const std::optional<Uuid>& transferID() const { return transferID_; }
  std::uint64_t bytesDelivered() const { return offset_; }

 private:
  enum class State : std::uint8_t { header, tag, length, data, digest, done };

  // Moves up to `want` - pending_.size() bytes from `bytes` into pending_; true once full.
  bool gather(ByteView& bytes, std::size_t want);
  void fail(Output& out, FileStreamFraming::ReadError error);

  std::int64_t maxChunkBytes_;
  State state_ = State::header;
  Bytes pending_;
  std::uint32_t chunkLength_ = 0;
  std::uint64_t offset_ = 0;
  std::optional<Uuid> transferID_;
};

}  // namespace tavrel
