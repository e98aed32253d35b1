#pragma once
// What the WebDAV server asks of the Drive engine. The engine implements this
// interface; tests and the demo tool use an in-memory stand-in behind it.
//
// Drive paths: segments joined by "/", no leading "/", the empty text for the
// root. Every operation may be called from several threads at once (the
// server's two workers) and must not block its caller's thread: store, file
// and network work belongs on the blocking pool or on asynchronous I/O.
//
// Typed failures the callers react to are recognised by kind, never by text:
// `TipoErro::not_found` (the service answered 404), `TipoErro::auth_expired`
// (401) and `TipoErro::etag_mismatch` (the service refused an upload because
// the file changed).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/drive-core/src/api/records.h"
#include "agent/drive-core/src/result.h"
#include "agent/drive-core/src/sync/local_file.h"

namespace drive_core {

template <class T>
using Task = boost::asio::awaitable<T>;

class DriveOps {
 public:
  virtual ~DriveOps() = default;

  // The last contact with the service succeeded. Writes are refused while it
  // is false. A plain atomic load.
  virtual bool is_online() const = 0;

  // True only when the cached node of `path` is marked read-only; a path that
  // is not cached, or a store failure, gives false.
  virtual Task<bool> is_read_only(std::string path) = 0;

  // The account cache folder the store was opened on; the server keeps its
  // local-only files in its sub-folder "local-only".
  virtual std::filesystem::path cache_folder() const = 0;

  // The node at `path`: from the service while online (recording it in the
  // cache), from the cache while offline ("file metadata is not cached: {}").
  virtual Task<Result<DriveNode>> stat(std::string path) = 0;

  // Like `stat`, but an item that does not exist (or, offline, is not
  // cached) is none rather than an error.
  virtual Task<Result<std::optional<DriveNode>>> lookup(std::string path) = 0;

  // The file's content as a local file: the cached copy (online only while
  // it is the service's current version), or a temporary download that the
  // returned record deletes when it goes. The record's `etag` is the version
  // tag of those bytes, when known: the one to send with them. A folder
  // fails with "path is a directory".
  virtual Task<Result<LocalFile>> open_for_read(std::string path) = 0;

  // The children of a folder: refreshed from the service while online, with
  // the cache as fall-back; from the cache alone while offline.
  virtual Task<Result<std::vector<DriveNode>>> list_folder(std::string path) = 0;

  // Stores the local file as `name` in `folder_path`, replacing the item at
  // `replace_path` when given, with `if_match` as the service's precondition.
  // Only reads the local file. Offline: "a cópia offline é só leitura;
  // reconecte antes de alterar arquivos".
  virtual Task<Result<DriveNode>> upload_file(
      std::string folder_path, std::optional<std::string> name,
      std::filesystem::path local_file, std::optional<std::string> replace_path,
      std::optional<std::string> if_match) = 0;

  virtual Task<Result<DriveNode>> create_folder(std::string parent_path,
                                                std::string name) = 0;

  // Removes the item and everything below it.
  virtual Task<Result<void>> delete_path(std::string path) = 0;

  virtual Task<Result<DriveNode>> move_path(std::string from_path,
                                            std::string to_path) = 0;
};

// The text every write operation fails with while the engine is offline.
inline constexpr const char* kOfflineWriteRefusal =
    "a cópia offline é só leitura; reconecte antes de alterar arquivos";

}  // namespace drive_core
