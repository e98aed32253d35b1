#pragma once
// Desktop clients write companion files ("desktop.ini", "thumbs.db",
// ".DS_Store", "._*", "~$*") beside the documents they show. Those stay on
// this computer, in the "local-only" folder of the account cache, one folder
// per Drive folder named by the hash of its path; the service never sees
// them under such a name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/drive-core/src/result.h"
#include "agent/drive-core/src/sync/drive_ops.h"
#include "agent/drive-core/src/webdav/connection.h"
#include "agent/drive-core/src/webdav/lock_table.h"
#include "agent/drive-core/src/webdav/request_reader.h"

namespace drive_core {

struct JunkEntry {
  std::string name;
  std::optional<std::string> modified;  // RFC 3339, UTC
  std::uint64_t size = 0;
};

bool is_junk_name(std::string_view name);

// The local-only root of an account cache folder.
std::filesystem::path local_only_root(const std::filesystem::path& cache_folder);

// The root joined with the first 32 hex digits of SHA-256 of the folder's
// drive path, hashed exactly as given.
std::filesystem::path junk_dir(const std::filesystem::path& root,
                               std::string_view folder);
std::filesystem::path junk_file_path(const std::filesystem::path& root,
                                     std::string_view folder,
                                     std::string_view name);

// The regular files of a folder's junk store, in directory order. Never
// fails: an unreadable store or entry is passed over.
std::vector<JunkEntry> list_junk_dir(const std::filesystem::path& root,
                                     std::string_view folder);

// Serves every method on a junk path (LOCK and UNLOCK stay with the lock
// table). `path` is the request's drive path.
boost::asio::awaitable<Result<void>> webdav_handle_local_only(
    Connection& connection, DriveOps& engine, const DavRequest& request,
    LockTable& locks, std::string_view method, std::string_view path,
    std::string_view root_prefix);

}  // namespace drive_core
