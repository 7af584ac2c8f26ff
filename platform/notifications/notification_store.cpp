#include "platform/notifications/notification_store.h"

#include <sqlite3.h>

#include <system_error>

#include "platform/notifications/notification_text.h"
#include "platform/storage/storage_paths.h"

namespace tavrel {

namespace {

constexpr const char* kSchema =
    "create table if not exists notification ("
    "rec_id integer primary key autoincrement, app_name text not null, desktop_entry text not null, "
    "summary text not null, body text not null, delivered_date real not null);"
    "create index if not exists notification_delivered on notification(delivered_date);";

// Finalizes the statement whatever path leaves the scope.
class StoreStatement {
 public:
  StoreStatement(sqlite3* db, const char* sql) { code_ = sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
  ~StoreStatement() { sqlite3_finalize(statement_); }
  StoreStatement(const StoreStatement&) = delete;
  StoreStatement& operator=(const StoreStatement&) = delete;
  int code() const { return code_; }
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
  int code_ = SQLITE_ERROR;
};

std::string columnText(sqlite3_stmt* statement, int column) {
  const auto* text = sqlite3_column_text(statement, column);
  return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(statement, column))
              : std::string();
}

}  // namespace

std::string NotificationStoreError::description() const {
  std::string what;
  switch (kind) {
    case Kind::cannotOpen: what = "the notification store cannot be opened"; break;
    case Kind::locked: what = "the notification store is locked by another program"; break;
    case Kind::corrupt: what = "the notification store is damaged"; break;
    case Kind::readOnly: what = "the notification store is read-only"; break;
    case Kind::failed: what = "the notification store failed"; break;
  }
  return detail.empty() ? what : what + " (" + detail + ")";
}

NotificationStore::~NotificationStore() { close(); }

std::filesystem::path NotificationStore::defaultFile() {
  return StoragePaths::applicationSupport() / "notifications.sqlite";
}

NotificationStoreError NotificationStore::failure(int code) const {
  NotificationStoreError error;
  error.detail = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: error.kind = Error::Kind::locked; break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: error.kind = Error::Kind::corrupt; break;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH: error.kind = Error::Kind::cannotOpen; break;
    case SQLITE_READONLY: error.kind = Error::Kind::readOnly; break;
    default: error.kind = Error::Kind::failed; break;
  }
  return error;
}

std::expected<void, NotificationStoreError> NotificationStore::execute(const char* sql) {
  const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return std::unexpected(failure(code));
  return {};
}

std::expected<void, NotificationStoreError> NotificationStore::open() {
  if (db_) return {};
  auto opened = openOnce();
  if (opened || opened.error().kind != Error::Kind::corrupt) return opened;
  // Only recent notifications live here, but a damaged file is kept for a person to look at.
  std::error_code failed;
  auto aside = file_;
  aside += ".unreadable";
  if (std::filesystem::exists(aside, failed)) return opened;
  std::filesystem::rename(file_, aside, failed);
  if (failed) return opened;
  for (const char* suffix : {"-wal", "-shm"}) {
    auto companion = file_;
    companion += suffix;
    std::filesystem::remove(companion, failed);
  }
  return openOnce();
}

std::expected<void, NotificationStoreError> NotificationStore::openOnce() {
  if (file_ != ":memory:") StoragePaths::ensureDirectory(file_.parent_path());
  const int code =
      sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    auto error = failure(code);
    close();
    return std::unexpected(error);
  }
  // A short wait for a writer elsewhere; after it, "locked" is the answer.
  sqlite3_busy_timeout(db_, 200);
  const std::string limits = "pragma journal_mode=wal; pragma synchronous=normal; pragma max_page_count=" +
                             std::to_string(kMaxBytes / 4096) + ";";
  for (const char* step : {"pragma page_size=4096;", limits.c_str(), kSchema}) {
    if (auto done = execute(step); !done) {
      close();
      return done;
    }
  }
  return {};
}

void NotificationStore::close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::expected<std::int64_t, NotificationStoreError> NotificationStore::record(StoredNotification notification) {
  if (auto opened = open(); !opened) return std::unexpected(opened.error());
  notification.appName = boundedNotificationText(notification.appName, kMaxNameBytes, false);
  notification.desktopEntry = boundedNotificationText(notification.desktopEntry, kMaxNameBytes, false);
  notification.summary = boundedNotificationText(notification.summary, kMaxSummaryBytes, true);
  notification.body = boundedNotificationText(notification.body, kMaxBodyBytes, true);

  if (auto begun = execute("begin immediate"); !begun) return std::unexpected(begun.error());
  auto done = [&]() -> std::expected<std::int64_t, Error> {
    {
      StoreStatement prune(db_,
                           "delete from notification where delivered_date < ? or rec_id not in "
                           "(select rec_id from notification order by delivered_date desc, rec_id desc limit ?)");
      if (prune.code() != SQLITE_OK) return std::unexpected(failure(prune.code()));
      sqlite3_bind_double(prune.get(), 1, notification.delivered - kKeptSeconds);
      sqlite3_bind_int(prune.get(), 2, kMaxRows - 1);
      if (const int code = sqlite3_step(prune.get()); code != SQLITE_DONE) return std::unexpected(failure(code));
    }
    StoreStatement insert(db_,
                          "insert into notification (app_name, desktop_entry, summary, body, delivered_date) "
                          "values (?, ?, ?, ?, ?)");
    if (insert.code() != SQLITE_OK) return std::unexpected(failure(insert.code()));
    sqlite3_bind_text(insert.get(), 1, notification.appName.data(), static_cast<int>(notification.appName.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert.get(), 2, notification.desktopEntry.data(),
                      static_cast<int>(notification.desktopEntry.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert.get(), 3, notification.summary.data(), static_cast<int>(notification.summary.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert.get(), 4, notification.body.data(), static_cast<int>(notification.body.size()),
                      SQLITE_STATIC);
    sqlite3_bind_double(insert.get(), 5, notification.delivered);
    if (const int code = sqlite3_step(insert.get()); code != SQLITE_DONE) return std::unexpected(failure(code));
    return sqlite3_last_insert_rowid(db_);
  }();
  if (!done) {
    execute("rollback");
    return done;
  }
  if (auto committed = execute("commit"); !committed) {
    execute("rollback");
    return std::unexpected(committed.error());
  }
  return done;
}

std::expected<std::vector<StoredNotification>, NotificationStoreError> NotificationStore::deliveredAfter(double after,
                                                                                                         int limit) {
  if (auto opened = open(); !opened) return std::unexpected(opened.error());
  StoreStatement query(db_,
                       "select rec_id, app_name, desktop_entry, summary, body, delivered_date from notification\n"
                       "where delivered_date > ?\n"
                       "order by delivered_date asc, rec_id asc limit ?");
  if (query.code() != SQLITE_OK) return std::unexpected(failure(query.code()));
  sqlite3_bind_double(query.get(), 1, after);
  sqlite3_bind_int(query.get(), 2, limit);
  std::vector<StoredNotification> rows;
  int code = SQLITE_ROW;
  while ((code = sqlite3_step(query.get())) == SQLITE_ROW) {
    rows.push_back({sqlite3_column_int64(query.get(), 0), columnText(query.get(), 1), columnText(query.get(), 2),
                    columnText(query.get(), 3), columnText(query.get(), 4), sqlite3_column_double(query.get(), 5)});
  }
  if (code != SQLITE_DONE) return std::unexpected(failure(code));
  return rows;
}

std::expected<int, NotificationStoreError> NotificationStore::rowCount() {
  if (auto opened = open(); !opened) return std::unexpected(opened.error());
  StoreStatement query(db_, "select count(*) from notification");
  if (query.code() != SQLITE_OK) return std::unexpected(failure(query.code()));
  if (const int code = sqlite3_step(query.get()); code != SQLITE_ROW) return std::unexpected(failure(code));
  return sqlite3_column_int(query.get(), 0);
}

}  // namespace tavrel
