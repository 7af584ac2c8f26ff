#include "core/logging/session_log_pieces.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/uuid.h"
#include "core/logging/lzfse.h"
#include "platform/storage/storage_file.h"
#include "platform/system/process_facts.h"

namespace tavrel {
namespace fs = std::filesystem;
namespace {

using FileError = SessionLogPieces::FileError;
using AssemblyError = SessionLogPieces::AssemblyError;

constexpr std::string_view kEndOfStream = "bvx$";

FileError fileError(FileError::Kind kind, const StorageError& error) { return FileError{kind, error.systemError}; }

// Up to `into.size()` bytes; 0 at the end of the file.
std::expected<std::size_t, StorageError> readSome(StorageFile& file, Bytes& buffer, std::size_t size) {
  return file.read(std::span(buffer.data(), size));
}

std::string payloadName() {
  Uuid uuid;
  if (!crypto::fillRandom(uuid.bytes)) {
    // Without secure randomness a file name still only needs to be unique.
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t parts[2] = {
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
        counter.fetch_add(1) ^ static_cast<std::uint64_t>(ProcessFacts::processId())};
    std::memcpy(uuid.bytes.data(), parts, sizeof parts);
  }
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
  return "sessionlog-" + uuid.uuidString() + ".lzfse";
}

std::optional<std::uint64_t> sizeOf(const fs::path& file) {
  const auto info = FileInfo::of(file);
  if (!info || info->kind != FileInfo::Kind::regular) return std::nullopt;
  return info->size;
}

// Reads exactly `count` bytes of `in` into the digest (and `out`, when given), in reads of at
// most 1 MiB. Answers the bytes read when the file ended first.
struct PrefixRead {
  std::uint64_t read = 0;
  bool ended = false;
  std::optional<FileError> error;
};
PrefixRead copyPrefix(StorageFile& in, std::uint64_t count, crypto::Sha256& digest, StorageFile* out) {
  PrefixRead result;
  Bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(count, SessionLogPieces::kReadSize)));
  while (result.read < count) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count - result.read, buffer.size()));
    const auto read = readSome(in, buffer, want);
    if (!read) {
      result.error = fileError(FileError::Kind::read, read.error());
      return result;
    }
    const std::size_t n = *read;
    if (n == 0) {
      result.ended = true;
      return result;
    }
    const ByteView chunk(buffer.data(), n);
    digest.update(chunk);
    if (out) {
      if (auto written = out->write(chunk); !written) {
        result.error = fileError(FileError::Kind::write, written.error());
        return result;
      }
    }
    result.read += static_cast<std::uint64_t>(n);
  }
  return result;
}

// The decoded bytes after the kept prefix: counted against what the piece declares, hashed
// and appended to the rebuilt file.
class Appender {
 public:
  Appender(StorageFile& out, crypto::Sha256& digest, const SessionLogPiece& piece)
      : out_(out), digest_(digest), piece_(piece),
        limit_(piece.resultBytes - std::min(piece.appendAt, piece.resultBytes)) {}

  // False when the piece overruns its declared size (`failure` says so) or the write failed.
  bool take(ByteView chunk) {
    count_ += chunk.size();
    if (count_ > limit_) {
      // The whole chunk that crossed the limit is counted.
      overrun_ = AssemblyError::wrongSize(piece_.appendAt + count_, piece_.resultBytes);
      return false;
    }
    digest_.update(chunk);
    if (auto written = out_.write(chunk); !written) {
      writeError_ = fileError(FileError::Kind::write, written.error());
      return false;
    }
    return true;
  }

  std::uint64_t count() const { return count_; }
  const std::optional<AssemblyError>& overrun() const { return overrun_; }
  const std::optional<FileError>& writeError() const { return writeError_; }

 private:
  StorageFile& out_;
  crypto::Sha256& digest_;
  const SessionLogPiece& piece_;
  std::uint64_t limit_;
  std::uint64_t count_ = 0;
  std::optional<AssemblyError> overrun_;
  std::optional<FileError> writeError_;
};

std::expected<void, SessionLogPieces::Failure> appendPlain(StorageFile& payload, Appender& appender) {
  Bytes buffer(SessionLogPieces::kReadSize);
  for (;;) {
    const auto read = readSome(payload, buffer, buffer.size());
    if (!read) return std::unexpected(fileError(FileError::Kind::read, read.error()));
    if (*read == 0) return {};
    if (!appender.take(ByteView(buffer.data(), *read))) {
      if (appender.overrun()) return std::unexpected(*appender.overrun());
      return std::unexpected(*appender.writeError());
    }
  }
}

// The codec decodes from one buffer, so the payload (the compressed form, on this machine's
// disk already) is read whole; its output arrives in pieces of 64 KiB and is checked against
// the declared size as it comes, so a payload that decodes to far more than it says never
// reaches memory or disk beyond that size.
std::expected<void, SessionLogPieces::Failure> appendLzfse(StorageFile& payload, Appender& appender) {
  Bytes input;
  if (const auto info = payload.info(); info && info->size > 0) input.reserve(static_cast<std::size_t>(info->size));
  Bytes buffer(SessionLogPieces::kReadSize);
  for (;;) {
    const auto read = readSome(payload, buffer, buffer.size());
    if (!read) return std::unexpected(AssemblyError::undecodable());
    if (*read == 0) break;
    input.insert(input.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read));
  }
  buffer = Bytes();
  auto decoded = Lzfse::decompressInPieces(input, std::numeric_limits<std::uint64_t>::max(),
                                           [&](ByteView piece) { return appender.take(piece); });
  if (decoded) return {};
  if (appender.overrun()) return std::unexpected(*appender.overrun());
  return std::unexpected(AssemblyError::undecodable());
}

std::expected<void, SessionLogPieces::Failure> rebuild(const SessionLogPiece& piece, const fs::path& payloadFile,
                                                       const fs::path& base, const fs::path& into) {
  crypto::Sha256 digest;
  auto out = StorageFile::create(into, 0600);
  if (!out) return std::unexpected(fileError(FileError::Kind::create, out.error()));

  if (piece.appendAt > 0) {
    auto in = StorageFile::openForReading(base);
    if (!in) return std::unexpected(fileError(FileError::Kind::open, in.error()));
    const auto prefix = copyPrefix(*in, piece.appendAt, digest, &*out);
    if (prefix.error) return std::unexpected(*prefix.error);
    // The copy shrank since it was measured.
    if (prefix.ended) return std::unexpected(AssemblyError::baseMissing(prefix.read, piece.appendAt));
  }

  auto payload = StorageFile::openForReading(payloadFile);
  if (!payload) return std::unexpected(fileError(FileError::Kind::open, payload.error()));
  Appender appender(*out, digest, piece);
  const auto appended = *piece.encoding == SessionLogPiece::Encoding::plain ? appendPlain(*payload, appender)
                                                                            : appendLzfse(*payload, appender);
  if (!appended) return appended;

  // A declared size that the payload does not reach; the sum cannot wrap, since appendAt is at
  // most the size of a file on this disk.
  const std::uint64_t total = piece.appendAt + appender.count();
  if (total != piece.resultBytes) return std::unexpected(AssemblyError::wrongSize(total, piece.resultBytes));
  const auto sum = digest.finish();
  if (!std::equal(sum.begin(), sum.end(), piece.resultSHA256.begin(), piece.resultSHA256.end()))
    return std::unexpected(AssemblyError::mismatch());
  return {};
}

}  // namespace

SessionLogPieces::AssemblyError SessionLogPieces::AssemblyError::baseMissing(std::optional<std::uint64_t> have,
                                                                            std::uint64_t need) {
  AssemblyError error{Kind::baseMissing};
  error.have = have;
  error.need = need;
  return error;
}

SessionLogPieces::AssemblyError SessionLogPieces::AssemblyError::wrongSize(std::uint64_t got, std::uint64_t want) {
  AssemblyError error{Kind::wrongSize};
  error.got = got;
  error.want = want;
  return error;
}

std::string SessionLogPieces::AssemblyError::description() const {
  switch (kind) {
    case Kind::baseMissing:
      return "this computer's copy is " + (have ? std::to_string(*have) : std::string("missing")) +
             ", the piece needs " + std::to_string(need) + " bytes of it";
    case Kind::wrongSize:
      return "rebuilt to " + std::to_string(got) + " bytes, the device has " + std::to_string(want);
    case Kind::unknownEncoding:
      return "an encoding this computer does not read";
    case Kind::undecodable:
      return "the piece did not decode";
    case Kind::mismatch:
      return "rebuilt to a file the device does not have";
  }
  return "the piece did not decode";
}

std::string SessionLogPieces::FileError::description() const {
  std::string what;
  switch (kind) {
    case Kind::create:
      what = "could not create the file";
      break;
    case Kind::open:
      what = "could not open the file";
      break;
    case Kind::read:
      what = "could not read the file";
      break;
    case Kind::write:
      what = "could not write the file";
      break;
    case Kind::shortFile:
      return "the file is shorter than the piece's offset";
  }
  if (systemError != 0) what += std::string(" (") + std::strerror(systemError) + ")";
  return what;
}

std::string SessionLogPieces::describe(const Failure& failure) {
  return std::visit([](const auto& error) { return error.description(); }, failure);
}

std::optional<std::int64_t> SessionLogPieces::sendFrom(std::int64_t bytes, std::int64_t settled,
                                                       std::optional<Delivered> delivered,
                                                       std::optional<std::uint64_t> held) {
  if (bytes <= 0) return std::nullopt;
  if (!delivered || !held) return 0;
  // A holding beyond any signed size is no holding this side can trust.
  if (*held > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
  const auto holds = static_cast<std::int64_t>(*held);
  if (delivered->bytes == bytes && holds == bytes && (delivered->settled == settled || settled == bytes))
    return std::nullopt;
  // Past the settled length of the last delivery the log may have been rewritten since.
  const std::int64_t s = delivered->settled;
  return s > 0 && s <= holds && s <= bytes ? s : 0;
}

std::expected<SessionLogPieces::Made, SessionLogPieces::FileError> SessionLogPieces::make(const fs::path& from,
                                                                                        std::int64_t appendAt,
                                                                                        const fs::path& folder) {
  const fs::path payload = folder / payloadName();
  auto out = StorageFile::createNew(payload, 0600);
  if (!out) return std::unexpected(fileError(FileError::Kind::create, out.error()));

  auto fail = [&](FileError error) -> std::expected<Made, FileError> {
    *out = StorageFile();
    std::error_code ignored;
    fs::remove(payload, ignored);
    return std::unexpected(error);
  };
  if (appendAt < 0) return fail(FileError{FileError::Kind::shortFile, 0});
  auto in = StorageFile::openForReading(from);
  if (!in) return fail(fileError(FileError::Kind::open, in.error()));

  crypto::Sha256 digest;
  const auto prefix = copyPrefix(*in, static_cast<std::uint64_t>(appendAt), digest, nullptr);
  if (prefix.error) return fail(*prefix.error);
  if (prefix.ended) return fail(FileError{FileError::Kind::shortFile, 0});

  // Each read is compressed on its own and the streams are joined without their end markers:
  // one valid stream, with memory bounded by one read.
  std::uint64_t total = prefix.read;
  Bytes buffer(kReadSize);
  for (;;) {
    const auto read = readSome(*in, buffer, buffer.size());
    if (!read) return fail(fileError(FileError::Kind::read, read.error()));
    const std::size_t n = *read;
    if (n == 0) break;
    const ByteView chunk(buffer.data(), n);
    digest.update(chunk);
    total += static_cast<std::uint64_t>(n);
    const Bytes packed = Lzfse::compress(chunk);
    if (auto written = out->write(ByteView(packed).first(packed.size() - kEndOfStream.size())); !written)
      return fail(fileError(FileError::Kind::write, written.error()));
  }
  if (auto written = out->write(asBytes(kEndOfStream)); !written)
    return fail(fileError(FileError::Kind::write, written.error()));
  // A failed close can mean the last bytes never reached the disk.
  if (auto closed = out->close(); !closed) return fail(fileError(FileError::Kind::write, closed.error()));

  const auto sum = digest.finish();
  SessionLogPiece piece;
  piece.encoding = SessionLogPiece::Encoding::lzfse;
  piece.appendAt = static_cast<std::uint64_t>(appendAt);
  piece.resultBytes = total;
  piece.resultSHA256.assign(sum.begin(), sum.end());
  return Made{std::move(piece), payload};
}

std::optional<SessionLogPieces::AssemblyError> SessionLogPieces::check(const SessionLogPiece& piece,
                                                                       const fs::path& base) {
  if (!piece.encoding) return AssemblyError::unknownEncoding();
  if (piece.appendAt == 0) return std::nullopt;
  const auto have = sizeOf(base);
  if (!have || *have < piece.appendAt) return AssemblyError::baseMissing(have, piece.appendAt);
  return std::nullopt;
}

std::expected<void, SessionLogPieces::Failure> SessionLogPieces::assemble(const SessionLogPiece& piece,
                                                                          const fs::path& payload,
                                                                          const fs::path& base,
                                                                          const fs::path& into) {
  // Whatever happens, a file left at `into` by an earlier attempt never passes for this one's.
  std::error_code ignored;
  fs::remove(into, ignored);
  if (auto error = check(piece, base)) return std::unexpected(*error);
  auto rebuilt = rebuild(piece, payload, base, into);
  if (!rebuilt) fs::remove(into, ignored);
  return rebuilt;
}

}  // namespace tavrel
