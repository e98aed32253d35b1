/*
 * Finds saves in the rclone cache that may not have reached the service and keeps them from being
 * lost. A file counts as pending when its record says dirty, or when its bytes have no complete
 * record. set_aside_unrecorded() moves the second kind out of the cache, and send_set_aside()
 * later writes them through the mount or moves them to a keep folder. keep_pending_uploads()
 * instead moves everything pending straight to that folder. The relative path stays the same in
 * every tree, which is how bytes, records and copies are matched.
 */
#include "agent/drive-core/src/mount/write_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace drive_core {

namespace fs = std::filesystem;

namespace {

fs::path bytes_root(const fs::path& cache_dir) { return cache_dir / "vfs" / kRcloneRemote; }
fs::path records_root(const fs::path& cache_dir) { return cache_dir / "vfsMeta" / kRcloneRemote; }
fs::path set_aside_root(const fs::path& cache_dir) { return cache_dir / "set-aside"; }

// A file that cannot be opened reads as empty, so record_of() reports a missing record as broken.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

enum class Record { clean, dirty, broken };

// A record rclone finished writing is one JSON object that names "Dirty".
Record record_of(const fs::path& record) {
  std::string text = read_all(record);
  // With whitespace gone, compact and indented records compare alike: "Dirty": true becomes
  // "Dirty":true.
  std::erase_if(text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  // A record cut short while being written lacks its closing brace.
  if (!text.starts_with('{') || !text.ends_with('}') || text.find("\"Dirty\":") == std::string::npos) {
    return Record::broken;
  }
  return text.find("\"Dirty\":true") != std::string::npos ? Record::dirty : Record::clean;
}

// The files below `root`, relative to it, sorted.
std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> files;
  std::error_code ec;
  // A missing root sets `ec` at once and gives an empty list.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path().lexically_relative(root).generic_string());
  }
  std::ranges::sort(files);
  return files;
}

// The cached files whose record is missing or cut short.
std::vector<std::string> unrecorded(const fs::path& cache_dir) {
  std::vector<std::string> found;
  for (const auto& file : files_below(bytes_root(cache_dir))) {
    if (record_of(records_root(cache_dir) / file) == Record::broken) found.push_back(file);
  }
  return found;
}

// Climbs to the nearest existing folder and creates downwards from there. Folders that already
// exist keep their mode, and EEXIST covers one that appeared in the meantime.
bool make_private_folders(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (!make_private_folders(dir.parent_path())) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Moves `from` to `to` (folders made 0700, the file left 0600); false when it
// could not, in which case `from` is untouched.
bool move_file(const fs::path& from, const fs::path& to) {
  if (!make_private_folders(to.parent_path())) return false;
  std::error_code ec;
  fs::rename(from, to, ec);
  // A rename cannot cross file systems, so the fallback copies and then deletes. The source is
  // removed only after the copy succeeded.
  if (ec) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    fs::remove(from, ec);
  }
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, ec);
  return true;
}

// Writes `content` to `target` through the mount, as a program saving it would.
bool write_through(const fs::path& target, const std::string& content) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // A signal may interrupt a write before any byte is taken, so that case is retried; a short
    // write goes on from `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // rclone takes the save at close: its failure is the save's.
  bool closed = ::close(fd) == 0;
  return closed && done == content.size();
}

}  // namespace

std::vector<std::string> pending_uploads(const fs::path& cache_dir) {
  std::vector<std::string> pending;
  for (const auto& file : files_below(records_root(cache_dir))) {
    if (record_of(records_root(cache_dir) / file) == Record::dirty) pending.push_back(file);
  }
  for (auto& file : unrecorded(cache_dir)) {
    if (!std::ranges::binary_search(pending, file)) pending.push_back(std::move(file));
  }
  std::ranges::sort(pending);
  return pending;
}

fs::path unsent_saves_folder(const fs::path& cache_folder) {
  // For example, "/a/b/c" gives "/a/nao-enviados/c".
  return cache_folder.parent_path().parent_path() / "nao-enviados" / cache_folder.filename();
}

std::vector<std::string> set_aside_saves(const fs::path& cache_dir) {
  return files_below(set_aside_root(cache_dir));
}

std::vector<fs::path> keep_pending_uploads(const fs::path& cache_dir, const fs::path& keep_dir) {
  std::vector<fs::path> kept;
  for (const auto& file : pending_uploads(cache_dir)) {
    if (move_file(bytes_root(cache_dir) / file, keep_dir / file)) kept.push_back(keep_dir / file);
  }
  // Saves set aside earlier are no longer in the cache tree, so they need their own pass. A file
  // that cannot be moved stays where it is and is left out of the result.
  for (const auto& file : set_aside_saves(cache_dir)) {
    if (move_file(set_aside_root(cache_dir) / file, keep_dir / file)) kept.push_back(keep_dir / file);
  }
  return kept;
}

std::vector<std::string> set_aside_unrecorded(const fs::path& cache_dir) {
  std::vector<std::string> moved;
  for (const auto& file : unrecorded(cache_dir)) {
    if (!move_file(bytes_root(cache_dir) / file, set_aside_root(cache_dir) / file)) continue;
    std::error_code ec;
    // The broken record goes only after the bytes have moved, so a failed move leaves both in
    // place.
    fs::remove(records_root(cache_dir) / file, ec);
    moved.push_back(file);
  }
  return moved;
}

SetAsideOutcome send_set_aside(const fs::path& cache_dir, const fs::path& mount_folder,
                               const fs::path& keep_dir) {
  SetAsideOutcome outcome;
  for (const auto& file : set_aside_saves(cache_dir)) {
    const fs::path saved = set_aside_root(cache_dir) / file;
    const fs::path there = mount_folder / file;
    const std::string ours = read_all(saved);
    std::error_code ec;
    const bool on_service = fs::is_regular_file(there, ec);
    // The service already has the same content, so the copy is dropped and reported neither as
    // sent nor as kept.
    if (on_service && read_all(there) == ours) {
      fs::remove(saved, ec);
      continue;
    }
    if (on_service) {
      auto saved_at = fs::last_write_time(saved, ec);
      auto changed_at = fs::last_write_time(there, ec);
      // A version on the service that is as new as ours or newer is not overwritten; ours goes to
      // the keep folder. Saved at 10:00 and changed there at 10:05, it is kept; changed there at
      // 9:50, it is sent.
      if (!ec && changed_at >= saved_at) {
        if (move_file(saved, keep_dir / file)) outcome.kept.push_back(keep_dir / file);
        continue;
      }
    }
    // A save that could not be written stays set aside, where a later call finds it again.
    if (!write_through(there, ours)) continue;
    fs::remove(saved, ec);
    outcome.sent.push_back(file);
  }
  return outcome;
}

}  // namespace drive_core
