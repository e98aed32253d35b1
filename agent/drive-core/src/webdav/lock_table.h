#pragma once
// The write locks of one server run. Locks live only here: they never reach
// the service and go with the run, so a remount starts with none.
//
// Every lock is an exclusive write lock of infinite depth that expires 3600
// seconds after it was taken or last refreshed. A lock on L covers L and
// every path below it. Keys are drive paths without one trailing "/", so
// "Docs/" and "Docs" are one item; callers may pass either form.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace drive_core {

struct DavLock {
  std::string token;  // "opaquelocktoken:" and a hyphenated UUID v4
  std::chrono::steady_clock::time_point expires;
};

inline constexpr std::chrono::seconds kLockLifetime{3600};

class LockTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using TokenSource = std::function<std::string()>;

  // The clock and the token source are injectable for tests; by default the
  // monotonic clock and fresh tokens from the OS random source.
  explicit LockTable(Clock clock = {}, TokenSource new_token = {});

  // Removes every lock whose expiry is not later than now.
  void purge_expired();

  // True when every lock covering `path` has its token named by the request
  // (in its If header, or failing that its Lock-Token header).
  bool permits(std::string_view path, std::string_view head) const;

  // LOCK: a path without a lock gets a new one; a lock whose token the
  // request names is refreshed. Gives the lock's token, or none when the
  // path is locked under another token.
  std::optional<std::string> lock(std::string_view path, std::string_view head);

  // UNLOCK: removes the path's lock when `token` is exactly its token.
  bool unlock(std::string_view path, std::string_view token);

  std::optional<DavLock> find(std::string_view path) const;

 private:
  Clock clock_;
  TokenSource new_token_;
  mutable std::mutex mutex_;  // guards locks_
  std::map<std::string, DavLock, std::less<>> locks_;
};

// "opaquelocktoken:" followed by a fresh UUID v4 from the OS random source.
std::string new_lock_token();

// The request names `token` in its If header, or failing that in its
// Lock-Token header, anywhere inside the value.
bool lock_token_matches(std::string_view head, std::string_view token);

// The Lock-Token value without the "<" and ">" around it; none when absent.
std::optional<std::string> lock_token_value(std::string_view head);

// The If-Match value without the double quotes around it; none when absent.
std::optional<std::string> if_match_value(std::string_view head);

// The names the other parts of the server use.
inline void purge_expired_locks(LockTable& table) { table.purge_expired(); }
inline bool lock_permits(std::string_view path, std::string_view head,
                         const LockTable& table) {
  return table.permits(path, head);
}

}  // namespace drive_core
