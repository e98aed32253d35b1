#include "agent/drive-core/src/cache/cached_copies.h"

#include <system_error>
#include <utility>
#include <vector>

#include "agent/drive-core/src/config/atomic_file.h"
#include "base/cripto.h"

namespace drive_core {

namespace fs = std::filesystem;
using namespace store_sql;

namespace {

// Whether a fresh copy of ?1 downloaded at etag ?2 may enter the cache: its
// node is stored with that etag and a pin covers it (the test of
// PinTable::is_pinned).
constexpr std::string_view kCopyStillWanted =
    "SELECT 1 FROM nodes WHERE path = ?1 AND etag IS ?2 AND EXISTS "
    "(SELECT 1 FROM pinned_paths WHERE path = '' OR ?1 = path OR "
    "(?1 >= path || '/' AND ?1 < path || '0'))";
constexpr std::string_view kCachedEtag = "SELECT etag FROM cached_files WHERE path = ?1";
constexpr std::string_view kCommitCached =
    "INSERT OR REPLACE INTO cached_files (path, etag) VALUES (?1, ?2)";

bool is_regular_file_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// Creates the two-digit folder of `hashed` and runs `write` to put the file
// there. Removing another copy empties and deletes its bucket folder, which may
// be this one, between the two steps; the folder is then made again.
template <class Write>
Result<void> place_in_bucket(const fs::path& hashed, Write write) {
  constexpr int kAttempts = 5;
  Result<void> outcome;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::error_code ec;
    fs::create_directories(hashed.parent_path(), ec);
    if (ec) return std::unexpected(system_error(ec));
    outcome = write();
    if (outcome || fs::exists(hashed.parent_path(), ec)) return outcome;
  }
  return outcome;
}

}  // namespace

Result<std::optional<std::string>> CachedCopies::cached_etag(std::string_view path) const {
  std::lock_guard lock(conn_->mutex);
  auto st = conn_->db.prepare_cached(kCachedEtag);
  if (!st) return fail(st);
  if (auto r = st->bind_text(1, path); !r) return fail(r);
  auto row = st->step();
  if (!row) return fail(row);
  if (!*row || st->column_is_null(0)) return std::optional<std::string>();
  if (!st->column_is_text(0)) return std::unexpected(not_text_error("etag"));
  return std::optional<std::string>(st->column_text(0));
}

fs::path CachedCopies::hashed_file_path(std::string_view path) const {
  const std::string h = base::sha256_hex(path);
  return files_dir_ / h.substr(0, 2) / h;
}

std::optional<fs::path> CachedCopies::legacy_file_path(std::string_view path) const {
  std::string name;
  for (char c : path) {
    if (c == '/') {
      name += "__";
    } else {
      name += c;
    }
  }
  // Only one plain name directly in `files`: anything that could climb out of
  // it or name another place (a drive letter, a UNC prefix, a stream) is not
  // a copy of ours, and moving or deleting it could hit a user's file.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  fs::path candidate = files_dir_ / name;
  if (candidate.parent_path() != files_dir_) return std::nullopt;
  return candidate;
}

Result<std::optional<fs::path>> CachedCopies::cached_file_path(std::string_view path) const {
  fs::path hashed = hashed_file_path(path);
  std::error_code ec;
  if (fs::exists(hashed, ec)) return std::optional<fs::path>(hashed);

  const auto legacy = legacy_file_path(path);
  // A two-digit name such as "ab" is also a folder of the hashed layout; only
  // a regular file can be an older copy.
  if (!legacy || !is_regular_file_no_follow(*legacy)) return std::optional<fs::path>();

  if (auto r = place_in_bucket(hashed, [&] {
        std::error_code rename_error;
        fs::rename(*legacy, hashed, rename_error);
        if (!rename_error) return Result<void>();
        return replace_file_with_copy(hashed, *legacy);
      });
      !r) {
    return fail(r);
  }
  if (is_regular_file_no_follow(*legacy)) {
    fs::remove(*legacy, ec);
    if (ec) return std::unexpected(system_error(ec));
  }
  return std::optional<fs::path>(hashed);
}

bool CachedCopies::is_cached(std::string_view path) const {
  auto found = cached_file_path(path);
  return found && found->has_value();
}

Result<std::optional<fs::path>> CachedCopies::commit_cached_file(
    std::string_view path, const fs::path& downloaded,
    const std::optional<std::string>& etag) const {
  const fs::path hashed = hashed_file_path(path);
  // Never written in place: a reader, or the next start after a crash, must
  // not take a half-written file for a cached copy. The staged copy sits in
  // its bucket folder, which therefore stays while it waits.
  fs::path staged;
  if (auto r = place_in_bucket(hashed, [&]() -> Result<void> {
        auto made = stage_copy_beside(hashed, downloaded);
        if (!made) return fail(made);
        staged = std::move(*made);
        return {};
      });
      !r) {
    return fail(r);
  }

  // The check, the rename and the row go together under the lock, so a
  // delete, move, upload or unpin either comes first and the copy is
  // dropped, or comes after and finds the copy to remove.
  Result<bool> placed = false;
  {
    std::lock_guard lock(conn_->mutex);
    placed = [&]() -> Result<bool> {
      {
        auto st = conn_->db.prepare_cached(kCopyStillWanted);
        if (!st) return fail(st);
        if (auto r = st->bind_text(1, path); !r) return fail(r);
        if (auto r = st->bind_optional_text(2, etag); !r) return fail(r);
        auto row = st->step();
        if (!row || !*row) return row;
      }
      std::error_code ec;
      fs::rename(staged, hashed, ec);
      if (ec) return std::unexpected(system_error(ec));
      auto st = conn_->db.prepare_cached(kCommitCached);
      if (!st) return fail(st);
      if (auto r = st->bind_text(1, path); !r) return fail(r);
      if (auto r = st->bind_optional_text(2, etag); !r) return fail(r);
      if (auto r = st->execute(); !r) return fail(r);
      return true;
    }();
  }
  if (!placed || !*placed) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    fs::remove(hashed.parent_path(), ignored);  // only once the folder is empty
  }
  if (!placed) return fail(placed);
  if (!*placed) return std::optional<fs::path>();
  return std::optional<fs::path>(hashed);
}

Result<void> CachedCopies::remove_cached_file(std::string_view path) const {
  std::vector<fs::path> candidates{hashed_file_path(path)};
  if (auto legacy = legacy_file_path(path); legacy && is_regular_file_no_follow(*legacy)) {
    candidates.push_back(*legacy);
  }
  for (const auto& file : candidates) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    fs::remove(file, ec);
    if (ec) return std::unexpected(system_error(ec));
    if (file.parent_path() != files_dir_) {
      fs::remove(file.parent_path(), ec);  // only succeeds once the folder is empty
    }
  }
  return {};
}

Result<std::uint64_t> CachedCopies::offline_size() const {
  std::error_code ec;
  if (!fs::exists(files_dir_, ec)) return std::uint64_t{0};
  // Links are neither followed nor counted: a link out of the cache must not
  // make another folder's files count as ours. Copies removed while the walk
  // runs (an unpin on another thread) simply stop counting.
  const auto vanished = [](const std::error_code& e) {
    return e == std::errc::no_such_file_or_directory;
  };
  std::uint64_t total = 0;
  std::vector<fs::path> folders{files_dir_};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    fs::directory_iterator it(folder, ec);
    if (ec) {
      if (vanished(ec) && folder != files_dir_) continue;
      return std::unexpected(system_error(ec));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const auto status = it->symlink_status(ec);
      if (ec) {
        if (vanished(ec)) continue;
        return std::unexpected(system_error(ec));
      }
      if (fs::is_directory(status)) {
        folders.push_back(it->path());
      } else if (fs::is_regular_file(status)) {
        const auto size = fs::file_size(it->path(), ec);
        if (ec) {
          if (vanished(ec)) continue;
          return std::unexpected(system_error(ec));
        }
        total += size;
      }
    }
    if (ec) return std::unexpected(system_error(ec));
  }
  return total;
}

}  // namespace drive_core
