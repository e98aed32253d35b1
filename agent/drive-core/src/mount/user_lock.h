#pragma once
// One Drive per user: the agent that mounts holds an exclusive lock on a file
// in the user's Drive folder. Sessions of the same user (another graphical
// login, another session bus) share that folder, so a second agent learns
// that the Drive is someone else's before it touches any mount.
//
// The lock is a flock on a close-on-exec descriptor: the kernel lets go of it
// when the holder ends, however it ends.

#include <sys/types.h>

#include <filesystem>
#include <mutex>

#include "agent/drive-core/src/result.h"

namespace drive_core {

class UserLock {
 public:
  explicit UserLock(std::filesystem::path file) : file_(std::move(file)) {}
  ~UserLock();
  UserLock(const UserLock&) = delete;
  UserLock& operator=(const UserLock&) = delete;

  // Takes the lock, or keeps it when this process holds it already. Fails,
  // naming the holder's pid, while another live process holds it.
  Result<void> acquire();
  void release();
  bool held();

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
  int fd_ = -1;  // guarded by mutex_
};

}  // namespace drive_core
