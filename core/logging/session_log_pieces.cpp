#include "core/logging/session_log_pieces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace tavrel {
namespace fs = std::filesystem;
namespace {

using FileError = SessionLogPieces::FileError;
using AssemblyError = SessionLogPieces::AssemblyError;

constexpr std::string_view kEndOfStream = "bvx$";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  // A failure to close is ignored: the bytes were written or their write already failed.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

FileError fileError(FileError::Kind kind, int error = errno) { return FileError{kind, error}; }

// Up to `size` bytes; 0 at the end of the file, -1 on failure (errno set).
ssize_t readSome(int fd, std::uint8_t* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool writeAll(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::string payloadName() {
  Uuid uuid;
  if (!crypto::fillRandom(uuid.bytes)) {
    // Without secure randomness a file name still only needs to be unique.
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t parts[2] = {
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
        counter.fetch_add(1) ^ static_cast<std::uint64_t>(::getpid())};
    std::memcpy(uuid.bytes.data(), parts, sizeof parts);
  }
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
  return "sessionlog-" + uuid.uuidString() + ".lzfse";
}

std::optional<std::uint64_t> sizeOf(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// Reads exactly `count` bytes of `fd` into the digest (and `out`, when open), in reads of at
// most 1 MiB. Answers the bytes read when the file ended first.
struct PrefixRead {
  std::uint64_t read = 0;
  bool ended = false;
  std::optional<FileError> error;
};
PrefixRead copyPrefix(int fd, std::uint64_t count, crypto::Sha256& digest, int out) {
  PrefixRead result;
  Bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(count, SessionLogPieces::kReadSize)));
  while (result.read < count) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count - result.read, buffer.size()));
    const ssize_t n = readSome(fd, buffer.data(), want);
    if (n < 0) {
      result.error = fileError(FileError::Kind::read);
      return result;
    }
    if (n == 0) {
      result.ended = true;
      return result;
    }
    const ByteView chunk(buffer.data(), static_cast<std::size_t>(n));
    digest.update(chunk);
    if (out >= 0 && !writeAll(out, chunk)) {
      result.error = fileError(FileError::Kind::write);
      return result;
    }
    result.read += static_cast<std::uint64_t>(n);
  }
  return result;
}

// The decoded bytes after the kept prefix: counted against what the piece declares, hashed
// and appended to the rebuilt file.
class Appender {
 public:
  Appender(int out, crypto::Sha256& digest, const SessionLogPiece& piece)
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
    if (!writeAll(out_, chunk)) {
      writeError_ = fileError(FileError::Kind::write);
      return false;
    }
    return true;
  }

  std::uint64_t count() const { return count_; }
  const std::optional<AssemblyError>& overrun() const { return overrun_; }
  const std::optional<FileError>& writeError() const { return writeError_; }

 private:
  int out_;
  crypto::Sha256& digest_;
  const SessionLogPiece& piece_;
  std::uint64_t limit_;
  std::uint64_t count_ = 0;
  std::optional<AssemblyError> overrun_;
  std::optional<FileError> writeError_;
};

std::expected<void, SessionLogPieces::Failure> appendPlain(int payload, Appender& appender) {
  Bytes buffer(SessionLogPieces::kReadSize);
  for (;;) {
    const ssize_t n = readSome(payload, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(fileError(FileError::Kind::read));
    if (n == 0) return {};
    if (!appender.take(ByteView(buffer.data(), static_cast<std::size_t>(n)))) {
      if (appender.overrun()) return std::unexpected(*appender.overrun());
      return std::unexpected(*appender.writeError());
    }
  }
}

// The codec decodes from one buffer, so the payload (the compressed form, on this machine's
// disk already) is read whole; its output arrives in pieces of 64 KiB and is checked against
// the declared size as it comes, so a payload that decodes to far more than it says never
// reaches memory or disk beyond that size.
std::expected<void, SessionLogPieces::Failure> appendLzfse(int payload, Appender& appender) {
  Bytes input;
  struct stat info {};
  if (::fstat(payload, &info) == 0 && info.st_size > 0) input.reserve(static_cast<std::size_t>(info.st_size));
  Bytes buffer(SessionLogPieces::kReadSize);
  for (;;) {
    const ssize_t n = readSome(payload, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(AssemblyError::undecodable());
    if (n == 0) break;
    input.insert(input.end(), buffer.begin(), buffer.begin() + n);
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
  Fd out(::open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(fileError(FileError::Kind::create));

  if (piece.appendAt > 0) {
    Fd in(::open(base.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return std::unexpected(fileError(FileError::Kind::open));
    const auto prefix = copyPrefix(in.get(), piece.appendAt, digest, out.get());
    if (prefix.error) return std::unexpected(*prefix.error);
    // The copy shrank since it was measured.
    if (prefix.ended) return std::unexpected(AssemblyError::baseMissing(prefix.read, piece.appendAt));
  }

  Fd payload(::open(payloadFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!payload) return std::unexpected(fileError(FileError::Kind::open));
  Appender appender(out.get(), digest, piece);
  const auto appended = *piece.encoding == SessionLogPiece::Encoding::plain ? appendPlain(payload.get(), appender)
                                                                            : appendLzfse(payload.get(), appender);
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
      return "this Mac's copy is " + (have ? std::to_string(*have) : std::string("missing")) +
             ", the piece needs " + std::to_string(need) + " bytes of it";
    case Kind::wrongSize:
      return "rebuilt to " + std::to_string(got) + " bytes, the device has " + std::to_string(want);
    case Kind::unknownEncoding:
      return "an encoding this Mac does not read";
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
  Fd out(::open(payload.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(fileError(FileError::Kind::create));

  auto fail = [&](FileError error) -> std::expected<Made, FileError> {
    out.reset();
    ::unlink(payload.c_str());
    return std::unexpected(error);
  };
  if (appendAt < 0) return fail(FileError{FileError::Kind::shortFile, 0});
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(fileError(FileError::Kind::open));

  crypto::Sha256 digest;
  const auto prefix = copyPrefix(in.get(), static_cast<std::uint64_t>(appendAt), digest, -1);
  if (prefix.error) return fail(*prefix.error);
  if (prefix.ended) return fail(FileError{FileError::Kind::shortFile, 0});

  // Each read is compressed on its own and the streams are joined without their end markers:
  // one valid stream, with memory bounded by one read.
  std::uint64_t total = prefix.read;
  Bytes buffer(kReadSize);
  for (;;) {
    const ssize_t n = readSome(in.get(), buffer.data(), buffer.size());
    if (n < 0) return fail(fileError(FileError::Kind::read));
    if (n == 0) break;
    const ByteView chunk(buffer.data(), static_cast<std::size_t>(n));
    digest.update(chunk);
    total += static_cast<std::uint64_t>(n);
    const Bytes packed = Lzfse::compress(chunk);
    if (!writeAll(out.get(), ByteView(packed).first(packed.size() - kEndOfStream.size())))
      return fail(fileError(FileError::Kind::write));
  }
  if (!writeAll(out.get(), asBytes(kEndOfStream))) return fail(fileError(FileError::Kind::write));
  // A failed close can mean the last bytes never reached the disk.
  if (::close(out.release()) != 0 && errno != EINTR) return fail(fileError(FileError::Kind::write));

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
