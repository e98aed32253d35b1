/*
 * Keeps write locks in memory, keyed by drive path without a trailing slash, each with a token and
 * an expiry time. lock adds or renews an entry, unlock removes it, and permits decides whether a
 * write may go ahead. One mutex guards the map in each of these. Expiry takes effect only through
 * purge_expired: until that runs, an old entry still counts.
 */
#include "agent/drive-core/src/webdav/lock_table.h"

#include "base/cripto.h"
#include "agent/drive-core/src/webdav/headers.h"
#include "agent/drive-core/src/webdav/request_path.h"

namespace drive_core {
namespace {

// L covers P when P is L or lies below it. The root (empty) covers only
// itself, since no drive path begins with "/".
bool covers(std::string_view lock_path, std::string_view path) {
  // "Docs" covers "Docs/a.txt" but not "Docs2/a.txt", where the character after the prefix is "2".
  // The size test keeps that index in range.
  if (path == lock_path) return true;
  return path.size() > lock_path.size() && path.starts_with(lock_path) &&
         path[lock_path.size()] == '/';
}

std::string trim_both(std::string value, std::string_view chars) {
  auto first = value.find_first_not_of(chars);
  // A value made up of trimmed characters alone, such as "<>", becomes empty.
  if (first == std::string::npos) return {};
  auto last = value.find_last_not_of(chars);
  return value.substr(first, last - first + 1);
}

}  // namespace

std::string new_lock_token() {
  // Tokens are what keeps another client's writes out: OS random source only.
  return "opaquelocktoken:" + base::uuid_v4();
}

// An empty clock or token source selects the default. The steady clock keeps lifetimes right when
// the system time is changed.
LockTable::LockTable(Clock clock, TokenSource new_token)
    : clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)),
      new_token_(new_token ? std::move(new_token) : TokenSource(&new_lock_token)) {}

void LockTable::purge_expired() {
  std::lock_guard lock(mutex_);
  auto now = clock_();
  std::erase_if(locks_, [&](const auto& entry) { return entry.second.expires <= now; });
}

bool LockTable::permits(std::string_view path, std::string_view head) const {
  path = without_trailing_slash(path);
  std::lock_guard lock(mutex_);
  // Scans the whole table, since a lock on any ancestor counts. With locks on both "Docs" and
  // "Docs/a.txt", a write to the file needs both tokens.
  for (const auto& [lock_path, dav_lock] : locks_) {
    if (covers(lock_path, path) && !lock_token_matches(head, dav_lock.token)) return false;
  }
  return true;
}

std::optional<std::string> LockTable::lock(std::string_view path, std::string_view head) {
  path = without_trailing_slash(path);
  std::lock_guard lock(mutex_);
  auto now = clock_();
  if (auto it = locks_.find(path); it != locks_.end()) {
    // Locking a locked path is a renewal for whoever shows its token: the expiry moves on and the
    // token stays the same.
    if (!lock_token_matches(head, it->second.token)) return std::nullopt;
    it->second.expires = now + kLockLifetime;
    return it->second.token;
  }
  DavLock created{new_token_(), now + kLockLifetime};
  locks_.emplace(std::string(path), created);
  return created.token;
}

bool LockTable::unlock(std::string_view path, std::string_view token) {
  path = without_trailing_slash(path);
  std::lock_guard lock(mutex_);
  auto it = locks_.find(path);
  if (it == locks_.end() || it->second.token != token) return false;
  locks_.erase(it);
  return true;
}

std::optional<DavLock> LockTable::find(std::string_view path) const {
  path = without_trailing_slash(path);
  std::lock_guard lock(mutex_);
  auto it = locks_.find(path);
  if (it == locks_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the mutex is released.
  return it->second;
}

bool lock_token_matches(std::string_view head, std::string_view token) {
  // Searches within the value because If wraps the token in brackets, as in "(<token>)".
  // Lock-Token is tried when If is absent or holds no match.
  if (auto value = header_value(head, "If");
      value && value->find(token) != std::string::npos)
    return true;
  auto value = header_value(head, "Lock-Token");
  return value && value->find(token) != std::string::npos;
}

// Removes the brackets because unlock compares the whole token.
std::optional<std::string> lock_token_value(std::string_view head) {
  auto value = header_value(head, "Lock-Token");
  if (!value) return std::nullopt;
  return trim_both(std::move(*value), "<>");
}

std::optional<std::string> if_match_value(std::string_view head) {
  auto value = header_value(head, "If-Match");
  if (!value) return std::nullopt;
  return trim_both(std::move(*value), "\"");
}

}  // namespace drive_core
