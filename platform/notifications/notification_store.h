#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

struct sqlite3;

namespace tavrel {

// One notification the desktop's notification server was asked to show, as recorded.
struct StoredNotification {
  std::int64_t recID = 0;    // given by the store
  std::string appName;       // the sender's application name
  std::string desktopEntry;  // the sender's desktop entry ("org.example.Mail"); empty when not given
  std::string summary;
  std::string body;
  double delivered = 0;  // seconds since 2001-01-01 UTC
  bool operator==(const StoredNotification&) const = default;
};

struct NotificationStoreError {
  enum class Kind : std::uint8_t {
    cannotOpen,  // no such folder, no permission
    locked,      // another connection holds the database
    corrupt,     // not a database, or a damaged one
    readOnly,
    failed,      // any other SQLite failure
  };
  Kind kind = Kind::failed;
  std::string detail;  // SQLite's own words
  std::string description() const;
  bool operator==(const NotificationStoreError&) const = default;
};

// The host's own record of recently delivered notifications: a SQLite database in write-ahead
// log mode. It stays small: each text is bounded before it is stored, rows older than
// kKeptSeconds and rows beyond kMaxRows are pruned at every recording, and the file may not
// grow past kMaxBytes. A file that is not a database is set aside as "<file>.unreadable" (an
// existing one is never overwritten) and a new store begins. Not thread-safe: one owner.
class NotificationStore {
 public:
  static constexpr double kKeptSeconds = 120.0;
  static constexpr int kMaxRows = 512;
  static constexpr std::size_t kMaxNameBytes = 256;
  static constexpr std::size_t kMaxSummaryBytes = 1024;
  static constexpr std::size_t kMaxBodyBytes = 4096;
  static constexpr std::int64_t kMaxBytes = 16 * 1024 * 1024;
  using Error = NotificationStoreError;

  explicit NotificationStore(std::filesystem::path file) : file_(std::move(file)) {}
  ~NotificationStore();
  NotificationStore(const NotificationStore&) = delete;
  NotificationStore& operator=(const NotificationStore&) = delete;

  // "notifications.sqlite" in the host's data folder.
  static std::filesystem::path defaultFile();
  const std::filesystem::path& file() const { return file_; }

  // Opens (creating the file and its table) unless open; nothing when already open.
  std::expected<void, Error> open();
  bool isOpen() const { return db_ != nullptr; }
  void close();

  // Stores a notification delivered at `delivered` (its texts bounded and cleaned) and prunes
  // what is older than kKeptSeconds before `delivered`; answers its rec_id.
  std::expected<std::int64_t, Error> record(StoredNotification notification);
  // Rows delivered strictly after `after` (seconds since 2001), oldest first, at most `limit`.
  std::expected<std::vector<StoredNotification>, Error> deliveredAfter(double after, int limit);
  std::expected<int, Error> rowCount();

 private:
  std::expected<void, Error> openOnce();
  std::expected<void, Error> execute(const char* sql);
  Error failure(int code) const;

  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
};

}  // namespace tavrel
