#pragma once
// Mounting the Drive: one loopback WebDAV server run per mount, mapped to the
// configured mount point through the platform's redirector (the Windows
// WebDAV redirector, or rclone over FUSE on Linux), with every step written
// to mount.log.
//
// `mount_webdav` starts the run on its own "webdav-server" thread, waits (with
// a limit) until it listens, and attaches it with up to 16 attempts. The
// result is a `MountHandle`; `unmount_webdav` takes one apart within a bound.
// The application side keeps the handle in its mount slot, serialises mounts
// and unmounts, and owns the user-facing texts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/canal_unico.h"
#include "base/relogio.h"
#include "agent/drive-core/src/mount/mount_log.h"
#include "agent/drive-core/src/mount/redirector.h"
#include "agent/drive-core/src/result.h"
#include "agent/drive-core/src/sync/drive_ops.h"
#include "agent/drive-core/src/webdav/server.h"

namespace drive_core {

inline constexpr int MAX_MOUNT_ATTEMPTS = 16;

// The pause after failed attempt n (1-based): n seconds, at most 7.
base::Duracao mount_attempt_pause(int attempt);

// The "webdav-server" thread of one mount. Waiting for it is bounded;
// dropping it while the thread still runs lets the thread finish on its own
// (its run owns everything it uses), so a dropped handle never ends the
// process.
class ServerThread {
 public:
  // Starts `body` on a thread named "webdav-server". Fails with the system's
  // error when the thread cannot be created.
  static Result<ServerThread> spawn(std::move_only_function<void()> body);

  ServerThread(ServerThread&&) noexcept = default;
  ServerThread& operator=(ServerThread&& other) noexcept;
  ~ServerThread();

  // Waits for the thread to end, at most `limit` (real time): true when it
  // ended and was joined, false when the limit passed (the thread is then
  // let go).
  base::Tarefa<bool> join(base::Duracao limit);
  bool join_blocking(base::Duracao limit);

 private:
  ServerThread(std::thread thread, base::RecepcaoUnica<std::monostate> ended)
      : thread_(std::move(thread)), ended_(std::move(ended)) {}
  void let_go();

  std::thread thread_;
  base::RecepcaoUnica<std::monostate> ended_;  // closes when the body has returned
};

// What a successful mount leaves in the application's mount slot. All four
// fields are present after `mount_webdav`; `unmount_webdav` takes them out.
// Dropping a handle drops the stop sender, which stops the server run, and
// lets the thread go without waiting; the mapping stays (the next mount
// removes it as ours).
struct MountHandle {
  std::string mount_point;
  std::optional<base::EnvioUnico<std::monostate>> shutdown;
  std::optional<ServerThread> server_thread;
  std::optional<std::uint16_t> port;
};

struct MountLimits {
  base::Duracao ready = std::chrono::seconds(30);    // the server's readiness
  base::Duracao attempt = std::chrono::seconds(30);  // one attachment attempt
  base::Duracao stop = std::chrono::seconds(10);     // the server thread's end after a failure
  int max_attempts = MAX_MOUNT_ATTEMPTS;
};

// What a mount talks to. Null members mean the real ones: the platform's
// redirector, mount.log in the Drive folder, real-time pauses and a real
// thread.
struct MountEnv {
  Redirector* redirector = nullptr;
  MountLog* log = nullptr;
  // Sleeps the pauses between failed attempts (time limits are always real).
  base::Dormidor* pauses = nullptr;
  MountLimits limits;
  WebdavLimits server_limits;
  // Where the redirector keeps files not yet uploaded: the account's own
  // folder, so that leftovers go up at its next mount. The redirector's
  // default when empty.
  std::filesystem::path write_cache;
  // Starts the "webdav-server" thread; `ServerThread::spawn` by default.
  std::function<Result<ServerThread>(std::move_only_function<void()>)> spawn_thread;
};

// A mount point the platform accepts: on Windows a drive letter and colon
// ("J:", blanks and a trailing "\" tolerated) or an absolute folder path; on
// Linux the same, a letter naming a folder in the home folder (see
// `linux_mount_folder`). Anything else (empty, "*", "/delete", a relative
// path) is refused with a message naming the value.
Result<void> validate_mount_point(std::string_view mount_point);
// Ports 1 to 65535.
Result<void> validate_port(std::uint32_t port);

// The Drive library's part of a mount: validates the mount point and port,
// writes the start line, removes a stale mapping of ours at the mount point
// (a foreign one fails the mount and stays), starts the server run, waits for
// readiness within `limits.ready`, and attaches with up to
// `limits.max_attempts` attempts of at most `limits.attempt` each, pausing
// `mount_attempt_pause(n)` after failure n. Every failure leaves nothing
// running and nothing mapped: the server is stopped and joined, and a mapping
// that a timed-out attempt makes later is removed when it appears. Errors
// carry their own message only (the application wraps it), with the
// per-mount id elided.
base::Tarefa<Result<MountHandle>> mount_webdav(std::shared_ptr<DriveOps> engine,
                                               std::string mount_point, std::uint16_t port,
                                               MountEnv env = {});

// Takes a mount apart: removes the mapping with `unmount_drive` first (which
// lets the redirector finish the uploads it holds, within its own bound,
// while the server still answers), then sends the stop, waits for the
// server thread at most `join_limit` (letting it go after that) and, when
// the handle has a port, forgets the stored credential. Bounded: the
// redirector's own limits plus `join_limit`, whatever the server or the FUSE
// layer does. The result is `unmount_drive`'s.
base::Tarefa<Result<void>> unmount_webdav(MountHandle handle, base::Duracao join_limit,
                                          MountEnv env = {});

// Removes the mapping at `mount_point` when it is ours (our loopback prefix on
// `port`): true when one was removed, false when nothing is mapped there. A
// foreign mapping is left alone and is an error naming it, as is a removal
// that fails (a mount another agent of this user holds). Blocking.
Result<bool> remove_own_mapping(Redirector& redirector, MountLog& log,
                                const std::string& mount_point, std::uint16_t port);

}  // namespace drive_core
