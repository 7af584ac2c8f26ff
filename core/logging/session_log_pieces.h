#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/models/session_log_piece.h"

namespace tavrel {

// Copies a session log to a peer in pieces, so that a log that has only grown since the last
// copy costs only its new tail on the wire. The answering side picks where to cut (`sendFrom`)
// and cuts the piece (`make`); the holding side checks an offer against its copy (`check`) and
// rebuilds the log from its copy's prefix and the payload (`assemble`), verified by total size
// and the SHA-256 of the whole rebuilt file.
//
// Every field of a piece comes from the other device and is treated as hostile: sizes,
// offsets and digests are checked, the rebuilt file never grows past the size the piece
// declares, and a failed assembly leaves nothing at its destination.
//
// File work only, no state: any thread may call these, and each call blocks on file input and
// output. Logs and payloads are read in pieces of at most 1 MiB.
class SessionLogPieces {
 public:
  static constexpr std::size_t kReadSize = 1'048'576;

  // What the answering side remembers of the last completed delivery of one log.
  struct Delivered {
    std::int64_t bytes = 0;    // the size the delivery brought the holder to
    std::int64_t settled = 0;  // the log's settled length at that time
    bool operator==(const Delivered&) const = default;
  };

  // A piece that does not fit the holder's copy, or whose payload is wrong.
  struct AssemblyError {
    enum class Kind { baseMissing, wrongSize, unknownEncoding, undecodable, mismatch };
    Kind kind = Kind::undecodable;
    std::optional<std::uint64_t> have;  // baseMissing: the copy's size, none when there is no copy
    std::uint64_t need = 0;             // baseMissing: the piece's appendAt
    std::uint64_t got = 0;              // wrongSize
    std::uint64_t want = 0;             // wrongSize

    static AssemblyError baseMissing(std::optional<std::uint64_t> have, std::uint64_t need);
    static AssemblyError wrongSize(std::uint64_t got, std::uint64_t want);
    static AssemblyError unknownEncoding() { return {Kind::unknownEncoding}; }
    static AssemblyError undecodable() { return {Kind::undecodable}; }
    static AssemblyError mismatch() { return {Kind::mismatch}; }

    // The text shown in logs and in the refusal of an offer.
    std::string description() const;
    bool operator==(const AssemblyError&) const = default;
  };

  // A local file failure: this machine could not create, copy, open, read or write a file.
  struct FileError {
    enum class Kind {
      create,     // the output file could not be made
      open,       // an input file could not be opened
      read,       // reading failed
      write,      // writing failed
      shortFile,  // a log is shorter than the offset to cut it at
    };
    Kind kind = Kind::read;
    int systemError = 0;  // errno, 0 when there was none
    std::string description() const;
    bool operator==(const FileError&) const = default;
  };

  using Failure = std::variant<AssemblyError, FileError>;
  static std::string describe(const Failure& failure);

  struct Made {
    SessionLogPiece piece;
    std::filesystem::path payload;
    bool operator==(const Made&) const = default;
  };

  // Where to cut a log of `bytes` bytes (`settled` of them no longer rewritten) for a holder
  // that reports `held` bytes of it, given the last completed delivery: none when there is
  // nothing to send, 0 for the whole log, otherwise the piece's appendAt. Only a prefix that
  // was settled at the last delivery is trusted to be the same on both sides.
  static std::optional<std::int64_t> sendFrom(std::int64_t bytes, std::int64_t settled,
                                               std::optional<Delivered> delivered,
                                               std::optional<std::uint64_t> held);

  // Writes the log's bytes from `appendAt` to its end, LZFSE-compressed, to a new payload file
  // "sessionlog-<UUID>.lzfse" in `folder`, and describes the piece: the size and digest of the
  // whole log as read. On failure no payload file remains.
  static std::expected<Made, FileError> make(const std::filesystem::path& from, std::int64_t appendAt,
                                             const std::filesystem::path& folder);

  // Before accepting an offer: the error `assemble` would meet first, none when the piece fits
  // `base` (the holder's copy, which may not exist yet).
  static std::optional<AssemblyError> check(const SessionLogPiece& piece, const std::filesystem::path& base);

  // Rebuilds the log at `into` (a location of its own, never `base` or `payload`): the first
  // appendAt bytes of `base` followed by the decoded payload, checked against the piece's size
  // and digest. On failure nothing remains at `into`; `base` and `payload` are never changed.
  static std::expected<void, Failure> assemble(const SessionLogPiece& piece, const std::filesystem::path& payload,
                                               const std::filesystem::path& base, const std::filesystem::path& into);

  SessionLogPieces() = delete;
};

}  // namespace tavrel
