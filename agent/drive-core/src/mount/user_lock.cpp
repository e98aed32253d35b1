/*
 * Keeps an exclusive flock for as long as fd_ stays open, with -1 meaning that it is not held.
 * acquire() stores the descriptor only after the lock is won, and release(), which the destructor
 * also calls, empties the file and closes it. mutex_ covers each of these steps.
 */
#ifndef _WIN32
#include "agent/drive-core/src/mount/user_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace drive_core {

UserLock::~UserLock() { release(); }

Result<void> UserLock::acquire() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) return {};
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return base::falha(fmt::format("cannot open the Drive lock {}: {}", file_.string(),
                                   std::strerror(errno)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since pread() and close() may overwrite errno.
    int error = errno;
    char buffer[32] = {};
    auto n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    ::close(fd);
    if (error == EWOULDBLOCK) {
      // An empty or unreadable file, as when the holder has yet to write its pid, gives "?".
      std::string holder = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "?";
      while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
      return base::falha(fmt::format(
          "the Drive of this user is in use by another Lexoria Helper (pid {}); "
          "unmount it there or close that one first",
          holder));
    }
    return base::falha(fmt::format("cannot lock {}: {}", file_.string(), std::strerror(error)));
  }
  std::string pid = fmt::format("{}\n", ::getpid());
  // Written only under the lock, so a refused process leaves the holder's pid alone.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  fd_ = fd;
  return {};
}

void UserLock::release() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  (void)!::ftruncate(fd_, 0);
  ::close(fd_);
  fd_ = -1;
}

bool UserLock::held() {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

}  // namespace drive_core
#endif  // _WIN32
