/*
 * Answers requests on junk names from files on disk. webdav_handle_local_only turns the drive path
 * into one file below the local-only root and picks the action by method. PUT, DELETE and MOVE ask
 * the lock table before they touch that file. Only a MOVE to a normal name uses the drive engine
 * for more than its cache folder. Refusals become HTTP statuses, while failed disk work in PUT and
 * MOVE is returned as an error result.
 */
#include "agent/drive-core/src/webdav/junk_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "base/cripto.h"
#include "base/pool_bloqueio.h"
#include "agent/drive-core/src/webdav/file_sender.h"
#include "agent/drive-core/src/webdav/headers.h"
#include "agent/drive-core/src/webdav/request_path.h"
#include "agent/drive-core/src/webdav/response_writer.h"
#include "agent/drive-core/src/webdav/xml_bodies.h"

namespace drive_core {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Changes A to Z only and ignores the locale, so bytes of UTF-8 letters have to match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Formats a file time in UTC, so the epoch becomes "1970-01-01T00:00:00Z". Any failure gives none
// rather than an exception, which lets callers treat the date as optional.
std::optional<std::string> rfc3339_of(fs::file_time_type time) {
  try {
    // The file clock has its own epoch and possibly a finer tick; to_time_t accepts only
    // system_clock's own duration.
    auto system = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        fs::file_time_type::clock::to_sys(time));
    std::time_t t = std::chrono::system_clock::to_time_t(system);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return std::nullopt;
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(text);
  } catch (...) {
    return std::nullopt;
  }
}

awaitable<Result<void>> reply(Connection& connection, std::uint16_t status,
                              std::string_view reason) {
  co_return co_await webdav_write_response(connection, status, reason, "", "");
}

// Builds an error result for the caller to return; no HTTP reply is written on this path.
Result<void> io_failure(std::string what, const fs::path& path, std::error_code ec) {
  return base::falha(fmt::format("{} {}: {}", what, path.string(), ec.message()));
}

// Stores the body as the local file, replacing an older one, and works without the engine, so
// being offline does not matter.
awaitable<Result<void>> put_local(Connection& connection, const DavRequest& request,
                                  LockTable& locks, std::string_view path,
                                  const fs::path& local) {
  if (!locks.permits(path, request.head)) co_return co_await reply(connection, 423, "Locked");
  std::error_code ec;
  // Has to be read before the file is written, or it would be true each time. It decides between
  // 204 for a replaced file and 201 for a new one.
  bool existed = fs::exists(local, ec);
  // An existing folder is no error here, and the call resets ec, so the check below sees this
  // step's outcome alone.
  fs::create_directories(local.parent_path(), ec);
  if (ec) co_return io_failure("create local-only folder", local.parent_path(), ec);
  // Without an upload file there is no body to copy, and the else branch leaves an empty file.
  if (const fs::path* upload = request.upload_path()) {
    // Named, not a temporary inside co_await: g++ 12 destroys those twice.
    auto copy = [source = *upload, local] {
      std::error_code failure;
      fs::copy_file(source, local, fs::copy_options::overwrite_existing, failure);
      return failure;
    };
    ec = co_await base::run_blocking(std::move(copy));
    if (ec) co_return io_failure("copy local-only file", local, ec);
  } else {
    // O_TRUNC empties a file that is already there. Mode 0600 keeps a new file private to the user
    // and does not alter the mode of an existing one.
    const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) co_return io_failure("create local-only file", local,
                                     std::error_code(errno, std::system_category()));
    ::close(fd);
  }
  co_return co_await reply(connection, existed ? 204 : 201, existed ? "No Content" : "Created");
}

// Checks run in a fixed order: source lock (423), destination (400), source file (404),
// destination lock (423). The new leaf name then picks the route: "~$b.docx" is a rename inside
// the store, "Report.docx" an upload to the Drive.
awaitable<Result<void>> move_local(Connection& connection, DriveOps& engine,
                                   const DavRequest& request, LockTable& locks,
                                   std::string_view path, const fs::path& root,
                                   const fs::path& local, std::string_view root_prefix) {
  if (!locks.permits(path, request.head)) co_return co_await reply(connection, 423, "Locked");
  auto destination = destination_path(header_value(request.head, "Destination"), root_prefix);
  // The trimmed text may still point into the string being assigned, so a separate copy is made
  // first. Without the trim, a closing slash would be left for the split into folder and leaf
  // name.
  if (destination) *destination = std::string(without_trailing_slash(*destination));
  // An empty destination is the drive root, which has no leaf name to move to.
  if (!destination || destination->empty())
    co_return co_await reply(connection, 400, "Bad Request");
  std::error_code ec;
  if (!fs::exists(local, ec)) co_return co_await reply(connection, 404, "Not Found");
  // The destination's lock counts too: a locked item is never replaced.
  if (!locks.permits(*destination, request.head))
    co_return co_await reply(connection, 423, "Locked");
  std::string name = leaf_name(*destination);
  std::string folder = parent_path(*destination);
  if (is_junk_name(name)) {
    fs::path target = junk_file_path(root, folder, name);
    fs::create_directories(target.parent_path(), ec);
    if (ec) co_return io_failure("create local-only folder", target.parent_path(), ec);
    // Both files lie under the same root, so a plain rename will do, and it replaces an existing
    // target. The lambda owns copies of both paths.
    auto rename = [local, target] {
      std::error_code failure;
      fs::rename(local, target, failure);
      return failure;
    };
    ec = co_await base::run_blocking(std::move(rename));
    if (ec) co_return io_failure("rename local-only file", local, ec);
    co_return co_await reply(connection, 201, "Created");
  }
  // A junk file given a normal name leaves the store for the Drive.
  if (!engine.is_online()) co_return co_await webdav_offline_read_only(connection);
  // Both stay empty for a new item. For an existing one the upload names it and carries the tag
  // just seen, so a change made after the stat is refused instead of overwritten.
  std::optional<std::string> replace;
  std::optional<std::string> if_match;
  if (auto existing = co_await engine.stat(*destination)) {
    replace = *destination;
    if_match = existing->etag;
  }
  auto uploaded = co_await engine.upload_file(folder, name, local, replace, if_match);
  if (!uploaded)
    co_return co_await webdav_text_reply(connection, 409, "Conflict", uploaded.error().mensagem());
  // Runs only after a successful upload; on refusal the local file is still there for another try.
  // A failed removal is ignored, since the content has already reached the Drive.
  fs::remove(local, ec);
  co_return co_await reply(connection, 201, "Created");
}

}  // namespace

// The prefixes and ".DS_Store" must match exactly, while the two Windows names match in any ASCII
// case: "THUMBS.DB" is junk, ".ds_store" is not.
bool is_junk_name(std::string_view name) {
  if (name.size() >= 2 && (name.starts_with("._") || name.starts_with("~$"))) return true;
  if (ascii_iequals(name, "desktop.ini") || ascii_iequals(name, "thumbs.db")) return true;
  return name == ".DS_Store";
}

fs::path local_only_root(const fs::path& cache_folder) { return cache_folder / "local-only"; }

// Hashing turns a path of any length or spelling into one valid folder name. The layout is flat:
// "Docs" and "Docs/Sub" get sibling folders, so a store never holds another folder's store.
fs::path junk_dir(const fs::path& root, std::string_view folder) {
  return root / base::sha256_hex(folder).substr(0, 32);
}

// `name` has to be a bare file name, as the path operator drops its left side when the right one
// is absolute.
fs::path junk_file_path(const fs::path& root, std::string_view folder, std::string_view name) {
  return junk_dir(root, folder) / fs::path(std::string(name));
}

std::vector<JunkEntry> list_junk_dir(const fs::path& root, std::string_view folder) {
  std::vector<JunkEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(junk_dir(root, folder), ec);
  // A folder that never had junk files has no store, so this is the usual way to an empty list.
  if (ec) return entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // is_regular_file follows links, so links are ruled out first.
    if (it->is_symlink(entry_ec) || !it->is_regular_file(entry_ec) || entry_ec) continue;
    auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    auto modified = it->last_write_time(entry_ec);
    // A file whose size can't be read is left out, but one without a readable time is still
    // listed, only undated.
    entries.push_back(JunkEntry{
        it->path().filename().string(),
        entry_ec ? std::nullopt : rfc3339_of(modified), size});
  }
  return entries;
}

awaitable<Result<void>> webdav_handle_local_only(Connection& connection, DriveOps& engine,
                                                 const DavRequest& request, LockTable& locks,
                                                 std::string_view method, std::string_view path,
                                                 std::string_view root_prefix) {
  // Must come before the split below, so that "Docs/._a/" and "Docs/._a" lead to the same file.
  path = without_trailing_slash(path);
  fs::path root = local_only_root(engine.cache_folder());
  fs::path local = junk_file_path(root, parent_path(path), leaf_name(path));
  std::error_code ec;

  if (method == "PUT") co_return co_await put_local(connection, request, locks, path, local);
  if (method == "GET") {
    if (!fs::exists(local, ec)) co_return co_await reply(connection, 404, "Not Found");
    co_return co_await webdav_send_file(connection, local, std::nullopt,
                                        header_value(request.head, "Range"));
  }
  if (method == "HEAD") {
    // Reading the size also tests for existence, so there is no gap between the two; a folder
    // fails here as well.
    auto size = fs::file_size(local, ec);
    if (ec) co_return co_await reply(connection, 404, "Not Found");
    co_return co_await webdav_write_response(connection, 200, "OK",
                                             fmt::format("Content-Length: {}", size), "");
  }
  if (method == "DELETE") {
    if (!locks.permits(path, request.head)) co_return co_await reply(connection, 423, "Locked");
    fs::remove(local, ec);  // a file that is already gone is fine
    co_return co_await reply(connection, 204, "No Content");
  }
  if (method == "MOVE")
    co_return co_await move_local(connection, engine, request, locks, path, root, local,
                                  root_prefix);
  // Depth is not consulted: a file has no children, so the answer holds one entry.
  if (method == "PROPFIND") {
    auto size = fs::file_size(local, ec);
    if (ec) co_return co_await reply(connection, 404, "Not Found");
    // Reuses ec, so a failure here only drops the date from the entry.
    auto modified = fs::last_write_time(local, ec);
    std::string body(kMultistatusOpen);
    body += propfind_entry(path, false, size, std::nullopt,
                           ec ? std::nullopt : rfc3339_of(modified), std::nullopt, root_prefix);
    body += kMultistatusClose;
    co_return co_await webdav_write_response(connection, 207, "Multi-Status", kXmlContentType,
                                             body);
  }
  // Method names are compared exactly, so "get" ends here along with MKCOL, PROPPATCH and COPY.
  co_return co_await reply(connection, 403, "Forbidden");
}

}  // namespace drive_core
