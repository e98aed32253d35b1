#pragma once
// A thin RAII layer over the SQLite C API: one connection, a small cache of
// prepared statements keyed by their text, and typed binds and reads.
//
// Not thread-safe: the owner serialises every use (the connection is opened
// without SQLite's own mutex).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/drive-core/src/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace drive_core::sqlite {

class Database;

// A prepared statement borrowed from the connection's cache. It is reset and
// handed back when the guard goes out of scope; it must not outlive the
// Database it came from.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in ?1.
  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_optional_text(int index, const std::optional<std::string>& text);
  Result<void> bind_optional_int(int index, std::optional<std::int64_t> value);

  // Advances to the next row: true with a row, false when done.
  Result<bool> step();
  // Runs a statement that returns no rows.
  Result<void> execute();

  bool column_is_text(int column) const;
  bool column_is_null(int column) const;
  std::string column_text(int column) const;
  std::int64_t column_int(int column) const;

 private:
  friend class Database;
  Statement(Database* db, std::string sql, sqlite3_stmt* stmt)
      : db_(db), sql_(std::move(sql)), stmt_(stmt) {}

  Database* db_;
  std::string sql_;
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  static constexpr std::size_t kStatementCacheSize = 16;

  // Opens read-write, creating the file when missing, with URI names allowed
  // and the per-connection mutex off.
  static Result<Database> open(const std::filesystem::path& file);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  ~Database();

  // Runs a batch of statements without parameters.
  Result<void> execute_batch(const char* sql);

  // Prepares `sql` once and reuses it on later calls with the same text.
  Result<Statement> prepare_cached(std::string_view sql);

  std::size_t cached_statement_count() const { return cache_.size(); }

  // The connection's last error as an error value.
  Erro last_error() const;

 private:
  friend class Statement;
  explicit Database(sqlite3* handle) : handle_(handle) {}
  void give_back(std::string sql, sqlite3_stmt* stmt);
  void close();

  sqlite3* handle_ = nullptr;
  // Most recently used last; at most kStatementCacheSize entries.
  std::vector<std::pair<std::string, sqlite3_stmt*>> cache_;
};

}  // namespace drive_core::sqlite
