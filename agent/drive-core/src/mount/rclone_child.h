#pragma once
// One rclone mount child under supervision: started with the mount's
// configuration on a descriptor and a parent-death signal, its log file
// followed line by line on a thread of its own (upload progress and the
// last error), and its end noticed the moment it happens through a pidfd.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/drive-core/src/mount/rclone_command.h"
#include "agent/drive-core/src/result.h"
#include "base/processo.h"

namespace drive_core {

struct RcloneWatch {
  // Each upload event rclone reports (from the watch thread).
  std::function<void(const UploadEvent&)> upload;
  // The child ended without being asked to (from the watch thread).
  std::function<void(const std::string& why)> ended;
};

class RcloneChild {
 public:
  // Starts `argv` (argv[0] an absolute path) with `config` readable as the
  // child's descriptor 3; `log_file` is where its argv tells it to log, made
  // empty (0600) first.
  static Result<std::unique_ptr<RcloneChild>> start(const std::vector<std::string>& argv,
                                                    std::string_view config,
                                                    const std::filesystem::path& log_file,
                                                    RcloneWatch watch);
  ~RcloneChild();  // kills the child if it is still there

  pid_t pid() const { return pid_; }
  bool ended() const { return ended_.load(); }
  // "código 1" / "sinal 9" once ended.
  std::string end_description() const;
  std::string last_error() const;

  // From here on an end is expected: it is no longer reported as a loss.
  void expect_end() { expected_.store(true); }
  // Waits at most `limit` for the child to end by itself.
  bool wait_end(std::chrono::milliseconds limit);
  // Kills the child (and anything it started) and waits for its end.
  void kill();

 private:
  RcloneChild(base::ProcessoFilho process, int pidfd, int log_fd, RcloneWatch watch);
  void run_watch();
  void take_line(std::string_view line);

  base::ProcessoFilho process_;  // used by the watch thread only, once started
  const pid_t pid_;
  const int pidfd_;
  const int log_fd_;
  RcloneWatch watch_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> expected_{false};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::string last_error_;           // guarded by mutex_
  std::string end_;                  // guarded by mutex_
  bool reaped_ = false;              // guarded by mutex_
  std::thread thread_;
};

}  // namespace drive_core

namespace drive_core {

// rclone mount processes of this user serving `folder` that no agent
// supervises here: left by an agent that died. Told by what they are (this
// user's process, rclone, "mount", the folder), never by name alone.
std::vector<pid_t> stray_rclone_mounts(const std::filesystem::path& folder, pid_t except = 0);

}  // namespace drive_core
