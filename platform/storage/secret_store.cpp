#include "platform/storage/secret_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto/sha256.h"
#include "platform/storage/atomic_file.h"

namespace tavrel {
namespace {

void appendLengthPrefixed(crypto::Sha256& hash, std::string_view text) {
  std::uint8_t length[8];
  std::uint64_t n = text.size();
  for (int i = 0; i < 8; ++i) length[i] = std::uint8_t(n >> (8 * i));
  hash.update(length);
  hash.update(asBytes(text));
}

std::unexpected<StorageError> error(StorageError::Code code, int systemError = 0) {
  return std::unexpected(StorageError{code, systemError});
}

}  // namespace

SecretStore::SecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path SecretStore::itemPath(std::string_view service, std::string_view account) const {
  // Length prefixes keep ("ab", "c") and ("a", "bc") apart.
  crypto::Sha256 hash;
  hash.update(asBytes("tavrel.secret-item.v1"));
  appendLengthPrefixed(hash, service);
  appendLengthPrefixed(hash, account);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name;
  for (std::uint8_t b : hash.finish()) {
    name += kDigits[b >> 4];
    name += kDigits[b & 15];
  }
  return folder_ / (name + ".item");
}

// The folder must be ours and closed to others: items are only as private as their folder.
std::expected<void, StorageError> SecretStore::prepareFolder() const {
  if (!StoragePaths::ensureDirectory(folder_, 0700)) return std::unexpected(StorageError::fromErrno(errno));
  int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(StorageError::fromErrno(errno));
  struct stat st {};
  int failure = 0;
  if (::fstat(fd, &st) != 0) {
    failure = errno;
  } else if (st.st_uid != ::geteuid()) {
    failure = EPERM;
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    failure = errno;
  }
  ::close(fd);
  if (failure != 0) return std::unexpected(StorageError::fromErrno(failure));
  return {};
}

std::expected<std::optional<crypto::SecretBytes>, StorageError> SecretStore::read(std::string_view service,
                                                                                  std::string_view account) const {
  auto bytes = AtomicFile::read(itemPath(service, account), kMaxItemSize);
  if (!bytes) {
    if (bytes.error().code == StorageError::Code::notFound) return std::optional<crypto::SecretBytes>();
    return std::unexpected(bytes.error());
  }
  auto secret = crypto::SecretBytes::copyOf(*bytes);
  crypto::wipe(*bytes);
  return std::optional<crypto::SecretBytes>(std::move(secret));
}

std::expected<void, StorageError> SecretStore::write(std::string_view service, std::string_view account,
                                                     ByteView secret, Mode mode) {
  if (secret.size() > kMaxItemSize) return error(StorageError::Code::tooLarge);
  std::lock_guard lock(mutex_);
  if (auto ready = prepareFolder(); !ready) return ready;
  const auto path = itemPath(service, account);
  if (mode == Mode::update) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(StorageError::fromErrno(errno));
  }
  auto staged = StagedFile::write(path, secret, 0600);
  if (!staged) return std::unexpected(staged.error());
  if (beforeCommit_ && !beforeCommit_()) return error(StorageError::Code::ioFailure, EINTR);
  auto committed = mode == Mode::add ? staged->commitIfAbsent() : staged->commit();
  if (!committed) return std::unexpected(committed.error());
  return {};
}

std::expected<void, StorageError> SecretStore::add(std::string_view service, std::string_view account,
                                                   ByteView secret) {
  return write(service, account, secret, Mode::add);
}

std::expected<void, StorageError> SecretStore::update(std::string_view service, std::string_view account,
                                                      ByteView secret) {
  return write(service, account, secret, Mode::update);
}

std::expected<void, StorageError> SecretStore::replace(std::string_view service, std::string_view account,
                                                       ByteView secret) {
  return write(service, account, secret, Mode::replace);
}

std::expected<void, StorageError> SecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  const auto path = itemPath(service, account);
  if (::unlink(path.c_str()) != 0) return std::unexpected(StorageError::fromErrno(errno));
  int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return {};
}

}  // namespace tavrel
