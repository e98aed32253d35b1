#pragma once
// rclone's write cache on this disk: which saves have not reached the
// service, keeping them when a cache is wiped, and saves whose record rclone
// left cut short.
//
// rclone keeps the bytes of each cached file under vfs/<remote>/ and a JSON
// record beside them under vfsMeta/<remote>/, with "Dirty": true until the
// upload is done. It rewrites that record in place, so an rclone killed at
// the wrong moment leaves it empty or cut: whether the bytes were sent is
// then unknown, and the next rclone would not send them.

#include <filesystem>
#include <string>
#include <vector>

namespace drive_core {

// The name rclone gives the remote, and so the cache's subfolders.
inline constexpr std::string_view kRcloneRemote = "lexoria";

// The files of a write cache whose bytes may not have reached the service,
// relative to the Drive's root, sorted: those marked dirty and those whose
// record is missing or cut short.
std::vector<std::string> pending_uploads(const std::filesystem::path& cache_dir);

// Saves set aside from the cache, still to be sent or kept (see below),
// relative to the Drive's root, sorted.
std::vector<std::string> set_aside_saves(const std::filesystem::path& cache_dir);

// Where the saves of the cache folder `cache_folder` are kept once its write
// cache cannot hold them: "nao-enviados/<its name>" beside the cache root.
std::filesystem::path unsent_saves_folder(const std::filesystem::path& cache_folder);

// Moves the bytes of every pending upload and set-aside save of `cache_dir`
// to `keep_dir` (same relative paths; folders 0700, files 0600) before a
// cache is wiped, and gives the files' new places. A file that cannot be
// moved stays where it is.
std::vector<std::filesystem::path> keep_pending_uploads(const std::filesystem::path& cache_dir,
                                                        const std::filesystem::path& keep_dir);

// Before rclone starts: moves the bytes whose record is missing or cut short
// out of rclone's reach (rclone would neither send nor keep them), and drops
// the broken record. Gives what was set aside.
std::vector<std::string> set_aside_unrecorded(const std::filesystem::path& cache_dir);

// Once the mount is up: each set-aside save is written through the mount,
// where rclone sends it as any save, unless the service holds other bytes
// changed after it was saved here: those move to `keep_dir`, so a
// colleague's later change is not overwritten. The same bytes on the
// service end it. A save that cannot be written stays set aside.
struct SetAsideOutcome {
  std::vector<std::string> sent;
  std::vector<std::filesystem::path> kept;  // their new places in `keep_dir`
};
SetAsideOutcome send_set_aside(const std::filesystem::path& cache_dir,
                               const std::filesystem::path& mount_folder,
                               const std::filesystem::path& keep_dir);

}  // namespace drive_core
