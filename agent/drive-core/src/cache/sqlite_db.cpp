/*
 * Wraps one SQLite connection and lends out its prepared statements. prepare_cached takes a
 * statement out of the cache or compiles it, the caller binds and steps it, and the guard's
 * destructor returns it through give_back, which cleans it for the next user. A borrowed statement
 * points back at its Database, so the Database must not be moved or closed until the guard is
 * gone.
 */
#include "agent/drive-core/src/cache/sqlite_db.h"

#include <algorithm>

#include <sqlite3.h>

namespace drive_core::sqlite {

namespace {

// With a handle the code is ignored and the text is that of the connection's latest failure, so
// this must run before another SQLite call replaces it.
Erro error_of(sqlite3* handle, int code) {
  if (handle != nullptr) return Erro(sqlite3_errmsg(handle));
  return Erro(sqlite3_errstr(code));
}

}  // namespace

Result<Database> Database::open(const std::filesystem::path& file) {
  sqlite3* handle = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                    SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message is read before the close because it belongs to the handle.
    Erro erro = error_of(handle, rc);
    sqlite3_close(handle);  // a handle is returned even on failure
    return std::unexpected(std::move(erro));
  }
  return Database(handle);
}

// The source is left with a null handle and no statements, so its destructor finalizes and closes
// nothing that now belongs here.
Database::Database(Database&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      cache_(std::move(other.cache_)) {
  other.cache_.clear();
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

Database::~Database() { close(); }

// Finalizes only statements lying in the cache; a borrowed one is not listed there and has to be
// back first.
void Database::close() {
  // Every statement must be finalized before the connection can close.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  if (handle_ != nullptr) {
    sqlite3_close(handle_);
    handle_ = nullptr;
  }
}

Result<void> Database::execute_batch(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(handle_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // SQLite may fail without a message, as when memory runs out; the text for the code stands in
    // then.
    Erro erro(message != nullptr ? std::string(message) : std::string(sqlite3_errstr(rc)));
    sqlite3_free(message);
    return std::unexpected(std::move(erro));
  }
  return {};
}

Result<Statement> Database::prepare_cached(std::string_view sql) {
  auto it = std::find_if(cache_.begin(), cache_.end(),
                         [&](const auto& entry) { return entry.first == sql; });
  if (it != cache_.end()) {
    // Taken out while borrowed, so a statement is never handed out twice.
    Statement statement(this, std::move(it->first), it->second);
    cache_.erase(it);
    return statement;
  }
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in a zero byte.
  const int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()),
                                    &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error());
  }
  return Statement(this, std::string(sql), stmt);
}

// Reset ends the statement's run, and clearing the bindings stops old values from reaching the
// next user, since reset alone keeps them. The entry joins at the back, so a seventeenth one
// pushes out the front, the least recently used.
void Database::give_back(std::string sql, sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  cache_.emplace_back(std::move(sql), stmt);
  while (cache_.size() > kStatementCacheSize) {
    sqlite3_finalize(cache_.front().second);
    cache_.erase(cache_.begin());
  }
}

Erro Database::last_error() const { return error_of(handle_, SQLITE_ERROR); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), sql_(std::move(other.sql_)),
      stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
  if (stmt_ != nullptr) db_->give_back(std::move(sql_), stmt_);
}

Result<void> Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away before the
  // statement is stepped.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(db_->last_error());
  }
  return {};
}

Result<void> Statement::bind_optional_text(int index,
                                           const std::optional<std::string>& text) {
  if (text) return bind_text(index, *text);
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) {
    return std::unexpected(db_->last_error());
  }
  return {};
}

Result<void> Statement::bind_optional_int(int index, std::optional<std::int64_t> value) {
  const int rc = value ? sqlite3_bind_int64(stmt_, index, *value)
                       : sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(db_->last_error());
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_->last_error());
}

// One step carries a write to its end; whether a row came back is ignored.
Result<void> Statement::execute() {
  auto row = step();
  if (!row) return std::unexpected(std::move(row.error()));
  return {};
}

bool Statement::column_is_text(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_TEXT;
}

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string Statement::column_text(int column) const {
  const auto* bytes = sqlite3_column_text(stmt_, column);
  // The size is asked for after the text, because fetching the text may convert the value and
  // change its length. Using the size also keeps zero bytes inside the text.
  const int size = sqlite3_column_bytes(stmt_, column);
  if (bytes == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

std::int64_t Statement::column_int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

}  // namespace drive_core::sqlite
