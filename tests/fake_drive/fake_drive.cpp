/*
 * Keeps a drive in memory as a map from path to entry, with the bytes of its files stored on disk
 * under the work folder. Tests set the scene through plain methods that write nothing to the
 * journal, then drive the Task operations. Those that change the drive journal the call, refuse it
 * when offline, consume a scripted failure, and only then validate and change the map. Reads
 * journal and consume failures in the same order but answer offline from entries marked cached.
 * One mutex guards the map, journal, failure queues and counter, and the helpers ending in _locked
 * expect it to be held already.
 */
#include "tests/fake_drive/fake_drive.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace drive_core {
namespace {

// Paths have no leading slash and the root is the empty string: "Clientes/Silva/a.pdf" gives
// "Clientes/Silva", and a top-level "a.pdf" gives "".
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string leaf_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An empty folder means the root, so no slash is added; otherwise the key would not match the one
// used by the setup methods.
std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Strict descendants only. The slash test keeps siblings apart: "Clientes2/x" starts with
// "Clientes" but has '2' at index 8, so it is not below it. A folder is not below itself.
bool is_below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 && path.starts_with(folder) &&
         path[folder.size()] == '/';
}

// UTC in whole seconds, so two nodes made within the same second carry equal times; the etag is
// what tells versions apart.
std::string now_rfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

Erro not_found() { return Erro("drive path not found", TipoErro::not_found); }

}  // namespace

FakeDrive::FakeDrive(std::filesystem::path work_folder)
    : work_(std::move(work_folder)) {
  std::filesystem::create_directories(work_ / "content");
  std::filesystem::create_directories(work_ / "cache");
  std::filesystem::create_directories(work_ / "tmp");
}

// Missing parents are not created. Until a parent is added too, listing it online answers not
// found, even though its children are in the map.
void FakeDrive::add_folder(const std::string& path, bool read_only) {
  std::lock_guard lock(mutex_);
  Entry entry{make_node(path, "folder"), {}, true};
  entry.node.read_only = read_only;
  entries_[path] = std::move(entry);
}

void FakeDrive::add_file(const std::string& path, std::string_view content,
                         std::optional<std::string> etag, bool read_only) {
  std::lock_guard lock(mutex_);
  Entry entry{make_node(path, "file"), new_content_file(), true};
  std::ofstream(entry.content, std::ios::binary)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  entry.node.size = static_cast<std::int64_t>(content.size());
  // A test that needs a known version passes its own etag; otherwise one is generated.
  entry.node.etag = etag ? std::move(etag) : std::optional(new_etag());
  entry.node.read_only = read_only;
  entries_[path] = std::move(entry);
}

void FakeDrive::add_file_from(const std::string& path, const std::filesystem::path& local) {
  std::lock_guard lock(mutex_);
  Entry entry{make_node(path, "file"), new_content_file(), true};
  std::error_code ec;
  // The link shares its data with the local file, so writing to that file in place would change
  // the drive's content while size and etag stay the same. The copy covers cases where linking
  // fails, such as another filesystem.
  std::filesystem::create_hard_link(local, entry.content, ec);
  if (ec) std::filesystem::copy_file(local, entry.content, ec);
  entry.node.size = static_cast<std::int64_t>(std::filesystem::file_size(entry.content, ec));
  entry.node.etag = new_etag();
  entries_[path] = std::move(entry);
}

// Affects this one entry, not the children of a folder; an unknown path is ignored.
void FakeDrive::set_cached(const std::string& path, bool cached) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(path); it != entries_.end()) it->second.cached = cached;
}

// Failures queue up per operation and are used in order, one per call. The name must match the one
// the operation passes to take_failure, such as "upload_file"; a times of zero queues nothing.
void FakeDrive::fail(const std::string& operation, Erro error, int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) failures_[operation].push_back(error);
}

std::optional<DriveNode> FakeDrive::node(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return it->second.node;
}

std::optional<std::string> FakeDrive::content(const std::string& path) const {
  std::filesystem::path file;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end() || it->second.node.is_folder()) return std::nullopt;
    file = it->second.content;
  }
  // Read outside the lock. Replacing an entry gives it a new content file instead of rewriting
  // this one, so the bytes still belong to the version that was looked up.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> FakeDrive::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

// The space after the name is required, so "stat" matches "stat a.txt" and also "stat " for the
// root, but not a longer operation name. Calls that were refused or failed count too, as they are
// journaled first.
int FakeDrive::count(std::string_view operation) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& line : journal_) {
    if (line.starts_with(operation) && line.size() > operation.size() &&
        line[operation.size()] == ' ')
      ++n;
  }
  return n;
}

void FakeDrive::record(std::string line) { journal_.push_back(std::move(line)); }

std::optional<Erro> FakeDrive::take_failure(const std::string& operation) {
  auto it = failures_.find(operation);
  if (it == failures_.end() || it->second.empty()) return std::nullopt;
  Erro error = std::move(it->second.front());
  it->second.pop_front();
  return error;
}

// The root has no entry and is built on demand, online or not. Offline, a missing path and an
// uncached one give the same error, since the drive cannot tell them apart without the service.
Result<DriveNode> FakeDrive::stat_locked(const std::string& path) const {
  if (path.empty()) return make_node("", "folder");
  auto it = entries_.find(path);
  if (online_.load()) {
    if (it == entries_.end()) return std::unexpected(not_found());
    return it->second.node;
  }
  if (it == entries_.end() || !it->second.cached)
    return base::falha(fmt::format("file metadata is not cached: {}", path));
  return it->second.node;
}

bool FakeDrive::is_folder_locked(const std::string& path) const {
  if (path.empty()) return true;
  auto it = entries_.find(path);
  return it != entries_.end() && it->second.node.is_folder();
}

// Content files, etags and temporary copies draw on one counter, so numbers are unique but not
// consecutive per kind: with the counter at 4, add_file takes content file 5 and "etag-6". Callers
// hold the mutex.
std::filesystem::path FakeDrive::new_content_file() {
  return work_ / "content" / fmt::format("{}", ++counter_);
}

std::string FakeDrive::new_etag() { return fmt::format("etag-{}", ++counter_); }

// Size and etag are left for the caller to fill in.
DriveNode FakeDrive::make_node(const std::string& path, std::string type) const {
  DriveNode node;
  node.name = leaf_of(path);
  node.path = path;
  node.type = std::move(type);
  node.updated_at = now_rfc3339();
  node.created_at = node.updated_at;
  return node;
}

// An uncached entry answers false even if it is marked read-only.
Task<bool> FakeDrive::is_read_only(std::string path) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(path);
  co_return it != entries_.end() && it->second.cached && it->second.node.read_only;
}

Task<Result<DriveNode>> FakeDrive::stat(std::string path) {
  std::lock_guard lock(mutex_);
  record("stat " + path);
  if (auto error = take_failure("stat")) co_return std::unexpected(*error);
  co_return stat_locked(path);
}

Task<Result<std::optional<DriveNode>>> FakeDrive::lookup(std::string path) {
  std::lock_guard lock(mutex_);
  record("lookup " + path);
  // A scripted failure is returned as an error even when its type is not_found; only a real miss
  // becomes an empty optional.
  if (auto error = take_failure("lookup")) co_return std::unexpected(*error);
  auto node = stat_locked(path);
  if (node) co_return std::optional(*node);
  if (node.error().e(TipoErro::not_found)) co_return std::nullopt;
  // Relies on the wording of the error from stat_locked; changing "not cached" there would turn
  // offline misses into errors here.
  if (!online_.load() && node.error().mensagem().find("not cached") != std::string::npos)
    co_return std::nullopt;
  co_return std::unexpected(node.error());
}

Task<Result<LocalFile>> FakeDrive::open_for_read(std::string path) {
  std::filesystem::path content;
  {
    std::lock_guard lock(mutex_);
    record("open_for_read " + path);
    if (auto error = take_failure("open_for_read")) co_return std::unexpected(*error);
    auto it = entries_.find(path);
    if (is_folder_locked(path)) co_return base::falha("path is a directory");
    if (it == entries_.end()) {
      if (!online_.load())
        co_return base::falha(fmt::format("offline and file not cached: {}", path));
      co_return std::unexpected(not_found());
    }
    if (!online_.load() && !it->second.cached)
      co_return base::falha(fmt::format("offline and file not cached: {}", path));
    content = it->second.content;
  }
  // The flag in LocalFile is false for the drive's own content file and true for a separate copy,
  // which keeps the stored bytes apart from what the caller does with its file.
  if (!serve_temporary_.load()) co_return LocalFile(content, false);
  std::filesystem::path copy;
  {
    std::lock_guard lock(mutex_);
    copy = temp_folder() / fmt::format("lexoria-drive-{}", ++counter_);
  }
  std::error_code ec;
  std::filesystem::copy_file(content, copy, ec);
  if (ec) co_return base::falha(fmt::format("create download {}: {}", copy.string(), ec.message()));
  co_return LocalFile(copy, true);
}

Task<Result<std::vector<DriveNode>>> FakeDrive::list_folder(std::string path) {
  std::lock_guard lock(mutex_);
  record("list_folder " + path);
  if (auto error = take_failure("list_folder")) co_return std::unexpected(*error);
  std::vector<DriveNode> children;
  if (!is_folder_locked(path)) {
    if (online_.load()) co_return std::unexpected(not_found());
    // Offline, an unknown folder lists as empty instead of failing.
    co_return children;
  }
  for (const auto& [child, entry] : entries_) {
    // The parent of "" is also "", so without the second test an entry for the root would list
    // itself as its own child.
    if (parent_of(child) != path || child.empty()) continue;
    if (!online_.load() && !entry.cached) continue;
    children.push_back(entry.node);
  }
  co_return children;
}

Task<Result<DriveNode>> FakeDrive::upload_file(std::string folder_path,
                                               std::optional<std::string> name,
                                               std::filesystem::path local_file,
                                               std::optional<std::string> replace_path,
                                               std::optional<std::string> if_match) {
  std::lock_guard lock(mutex_);
  std::string leaf = name.value_or(local_file.filename().string());
  record(fmt::format("upload_file {} {} replace={} if_match={}", folder_path, leaf,
                     replace_path.value_or("-"), if_match.value_or("-")));
  // Comes before take_failure, so a refused write leaves the scripted failure queued for the next
  // online call.
  if (!online_.load()) co_return base::falha(kOfflineWriteRefusal);
  if (auto error = take_failure("upload_file")) co_return std::unexpected(*error);
  if (!is_folder_locked(folder_path)) co_return std::unexpected(not_found());
  std::string path = join(folder_path, leaf);
  auto existing = entries_.find(path);
  if (existing != entries_.end() && existing->second.node.is_folder())
    co_return base::falha("a folder exists with that name");
  // The version is checked only when both values are given. A replaced path that has vanished
  // counts as a mismatch, not as not found.
  if (replace_path && if_match) {
    auto replaced = entries_.find(*replace_path);
    if (replaced == entries_.end() || replaced->second.node.etag != if_match)
      co_return base::falha("file changed since it was opened: etag does not match",
                            TipoErro::etag_mismatch);
  }
  Entry entry{make_node(path, "file"), new_content_file(), true};
  std::error_code ec;
  // A hard link keeps large uploads cheap; the caller may delete its file.
  std::filesystem::create_hard_link(local_file, entry.content, ec);
  if (ec) {
    ec.clear();
    std::filesystem::copy_file(local_file, entry.content, ec);
  }
  if (ec) co_return base::falha(fmt::format("read upload {}: {}", local_file.string(), ec.message()));
  entry.node.size = static_cast<std::int64_t>(std::filesystem::file_size(entry.content, ec));
  entry.node.etag = new_etag();
  // Overwriting keeps the creation time of the file at the target path; it must be read before the
  // entry is replaced below.
  if (existing != entries_.end()) entry.node.created_at = existing->second.node.created_at;
  // Saving under a new name removes the old one: "b.txt" uploaded to "Docs" replacing "Docs/a.txt"
  // leaves only "Docs/b.txt".
  if (replace_path && *replace_path != path) entries_.erase(*replace_path);
  entries_[path] = entry;
  co_return entry.node;
}

Task<Result<DriveNode>> FakeDrive::create_folder(std::string parent_path, std::string name) {
  std::lock_guard lock(mutex_);
  record(fmt::format("create_folder {} {}", parent_path, name));
  if (!online_.load()) co_return base::falha(kOfflineWriteRefusal);
  if (auto error = take_failure("create_folder")) co_return std::unexpected(*error);
  if (name.empty()) co_return base::falha("invalid folder name");
  if (!is_folder_locked(parent_path)) co_return base::falha("parent folder not found");
  std::string path = join(parent_path, name);
  if (entries_.contains(path)) co_return base::falha("an item with that name exists");
  Entry entry{make_node(path, "folder"), {}, true};
  entries_[path] = entry;
  co_return entry.node;
}

Task<Result<void>> FakeDrive::delete_path(std::string path) {
  std::lock_guard lock(mutex_);
  record("delete_path " + path);
  if (!online_.load()) co_return base::falha(kOfflineWriteRefusal);
  if (auto error = take_failure("delete_path")) co_return std::unexpected(*error);
  if (path.empty()) co_return base::falha("the root cannot be deleted");
  if (!entries_.contains(path)) co_return std::unexpected(not_found());
  // Deleting a folder takes its whole subtree, as children are separate entries that would
  // otherwise stay behind without a parent.
  std::erase_if(entries_, [&](const auto& item) {
    return item.first == path || is_below(item.first, path);
  });
  co_return Result<void>();
}

Task<Result<DriveNode>> FakeDrive::move_path(std::string from_path, std::string to_path) {
  std::lock_guard lock(mutex_);
  record(fmt::format("move_path {} {}", from_path, to_path));
  if (!online_.load()) co_return base::falha(kOfflineWriteRefusal);
  if (auto error = take_failure("move_path")) co_return std::unexpected(*error);
  if (!entries_.contains(from_path)) co_return std::unexpected(not_found());
  // Moving "A" to "A/B" would put the folder beneath itself, so it is refused before anything is
  // erased.
  if (to_path == from_path || is_below(to_path, from_path))
    co_return base::falha("cannot move an item into itself");
  if (!is_folder_locked(parent_of(to_path))) co_return base::falha("parent folder not found");
  std::erase_if(entries_, [&](const auto& item) {
    return item.first == to_path || is_below(item.first, to_path);
  });
  // Moved entries are collected apart, so the loop does not insert into the map it is walking.
  std::map<std::string, Entry> moved;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->first == from_path || is_below(it->first, from_path)) {
      // Only the prefix changes: moving "A" to "B/C" turns "A/x.txt" into "B/C/x.txt", and "A"
      // itself, with an empty remainder, into "B/C". Content file, etag and times move along
      // unchanged.
      std::string path = to_path + it->first.substr(from_path.size());
      Entry entry = std::move(it->second);
      entry.node.path = path;
      entry.node.name = leaf_of(path);
      moved[path] = std::move(entry);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // merge skips keys that are already present, which is why the destination was cleared first.
  entries_.merge(moved);
  co_return entries_.at(to_path).node;
}

}  // namespace drive_core
