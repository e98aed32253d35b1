#ifndef _WIN32  // the Linux layer
#include "agent/drive-core/src/mount/linux_redirector.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/arvore_processos.h"
#include "base/texto.h"
#include "agent/drive-core/src/mount/mount.h"
#include "agent/drive-core/src/mount/rclone_child.h"
#include "agent/drive-core/src/mount/write_cache.h"

namespace drive_core {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

struct LinuxRedirector::Child {
  std::string mount_point;
  fs::path cache_dir;
  std::string url;  // secret: it holds the per-mount id
  // Offline: rclone holds no uploads, the write cache waits for the next
  // read-write mount.
  bool read_only = false;
  std::mutex told_mutex;
  std::set<std::string> told;  // files the user heard about; guarded by told_mutex
  // Last, so that its watch thread (which uses the fields above) is joined
  // before they go.
  std::unique_ptr<RcloneChild> rclone;
};

namespace {

std::optional<fs::path> find_program(std::string_view program, std::string_view search_path) {
  std::string from_env;
  if (search_path.empty()) {
    const char* path = std::getenv("PATH");
    from_env = path ? path : "/usr/local/bin:/usr/bin:/bin";
    search_path = from_env;
  }
  while (true) {
    auto colon = search_path.find(':');
    std::string_view dir = search_path.substr(0, colon);
    fs::path candidate = fs::path(dir) / program;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

// A folder only this user may enter, parents made as needed.
Result<void> private_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::falha(
        fmt::format("failed to create folder {}: {}", folder.string(), std::strerror(errno)));
  }
  return {};
}

// stat() of a FUSE folder blocks for as long as its server does not answer:
// it runs on a thread of its own, which is left behind when it hangs.
bool stat_answers(const fs::path& folder, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<bool>>();
  auto answer = done->get_future();
  std::thread([folder, done] {
    struct stat st {};
    done->set_value(::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  }).detach();
  return answer.wait_for(limit) == std::future_status::ready && answer.get();
}

}  // namespace

Result<std::filesystem::path> linux_mount_folder(std::string_view mount_point,
                                                 const KnownFolders& folders) {
  if (auto valid = validate_mount_point(mount_point); !valid) return std::unexpected(valid.error());
  std::string_view letter = base::aparar(mount_point);
  while (!letter.empty() && letter.back() == '\\') letter.remove_suffix(1);
  if (letter.size() == 2 && letter[1] == ':') {
    auto home = folders.profile_folder();
    if (!home) {
      return base::falha(
          fmt::format("cannot place mount point {}: the home folder is unknown", mount_point));
    }
    char upper = static_cast<char>(letter[0] & ~0x20);
    if (upper == 'J') return *home / "Lexoria Drive";
    return *home / fmt::format("Lexoria Drive {}", upper);
  }
  return fs::path(mount_point);
}

LinuxRedirector::LinuxRedirector(CommandRunner& runner, LinuxRedirectorOptions options)
    : runner_(runner), options_(std::move(options)), lock_(options_.drive_folder / "mount.lock") {}

LinuxRedirector::~LinuxRedirector() {
  std::vector<fs::path> folders;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [folder, child] : children_) folders.push_back(folder);
  }
  // At exit no mount may stay behind pointing at a server that is gone.
  for (const auto& folder : folders) (void)unmount_folder(folder);
}

void LinuxRedirector::write_log(std::string_view line) {
  if (options_.log) options_.log->write(line);
}

std::optional<MountEntry> LinuxRedirector::entry_at(const fs::path& folder) const {
  return mount_entry_at(options_.mountinfo, folder);
}

bool LinuxRedirector::drive_is_mapped(const std::string& mount_point) {
  auto folder = linux_mount_folder(mount_point, *options_.folders);
  return folder && entry_at(*folder).has_value();
}

std::optional<std::string> LinuxRedirector::mapped_remote(const std::string& mount_point) {
  auto folder = linux_mount_folder(mount_point, *options_.folders);
  if (!folder) return std::nullopt;
  auto entry = entry_at(*folder);
  if (!entry) return std::nullopt;
  return entry->source;
}

bool LinuxRedirector::is_own_remote(const std::string& remote, std::uint16_t port) const {
  return remote.starts_with(fmt::format("http://127.0.0.1:{}/drive/", port));
}

bool LinuxRedirector::mount_is_alive(const std::string& mount_point) {
  auto folder = linux_mount_folder(mount_point, *options_.folders);
  if (!folder) return false;
  auto entry = entry_at(*folder);
  if (!entry || !entry->fs_type.starts_with("fuse")) return false;
  {
    std::lock_guard lock(mutex_);
    auto it = children_.find(mountinfo_path(*folder));
    if (it != children_.end() && it->second->rclone->ended()) return false;
  }
  return stat_answers(*folder, options_.stat_wait);
}

void LinuxRedirector::set_write_cache(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  write_cache_ = folder;
}

void LinuxRedirector::set_events(RedirectorEvents events) {
  std::lock_guard lock(mutex_);
  events_ = std::move(events);
}

Result<fs::path> LinuxRedirector::find_tool(std::string_view program) const {
  if (auto found = find_program(program, options_.search_path)) return *found;
  std::string_view package = program == "fusermount3" ? "fuse3" : program;
  return base::falha(fmt::format("{} is not installed: install the package {}", program, package));
}

Result<void> LinuxRedirector::unmount_drive(const std::string& mount_point) {
  auto folder = linux_mount_folder(mount_point, *options_.folders);
  if (!folder) return std::unexpected(folder.error());
  return unmount_folder(*folder);
}

Result<void> LinuxRedirector::unmount_folder(const fs::path& folder, bool let_uploads_finish) {
  if (!entry_at(folder)) {
    // Gone already (its rclone ended): nothing to detach, and the Drive is
    // free for another agent of the user once no mount of ours is left.
    finish_child(folder);
    release_lock_if_idle();
    return {};
  }
  // A mount another agent of this user holds is never ours to take down.
  if (auto locked = lock_.acquire(); !locked) return std::unexpected(locked.error());
  if (auto tool = find_tool("fusermount3"); !tool) return std::unexpected(tool.error());
  fs::path cache_dir;
  {
    std::lock_guard lock(mutex_);
    auto it = children_.find(mountinfo_path(folder));
    if (it != children_.end() && !it->second->rclone->ended()) {
      it->second->rclone->expect_end();
      // Only a live read-write rclone can still upload anything.
      if (!it->second->read_only && let_uploads_finish) cache_dir = it->second->cache_dir;
    }
  }
  // rclone leaves as soon as its mount is gone, whatever it still has to
  // upload: the uploads are let finish first, within the bound. What is
  // written meanwhile, or left after it, stays in the write cache.
  if (!cache_dir.empty()) {
    auto deadline = steady_clock::now() + options_.upload_wait;
    while (!pending_uploads(cache_dir).empty() && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  auto done = runner_.run({"fusermount3", "-u", folder.string()}, options_.unmount_step);
  std::string detail = done ? std::string(base::aparar(done->err)) : done.error().mensagem();
  if (!done || !done->ok() || entry_at(folder)) {
    // Busy or hung (rclone stopped answering): detach it now; the kernel
    // lets go once the last user is done.
    auto lazy = runner_.run({"fusermount3", "-u", "-z", folder.string()}, options_.unmount_step);
    if (lazy && lazy->ok()) detail.clear();
  }
  finish_child(folder);
  if (entry_at(folder)) {
    return base::falha(fmt::format("fusermount3 -u {} failed: {}", folder.string(), detail));
  }
  release_lock_if_idle();
  return {};
}

void LinuxRedirector::release_lock_if_idle() {
  bool none_left = false;
  {
    std::lock_guard lock(mutex_);
    none_left = children_.empty();
  }
  if (none_left) lock_.release();
}

void LinuxRedirector::finish_child(const fs::path& folder) {
  std::unique_ptr<Child> child;
  {
    std::lock_guard lock(mutex_);
    auto it = children_.find(mountinfo_path(folder));
    if (it != children_.end()) {
      child = std::move(it->second);
      children_.erase(it);
    }
  }
  if (child) {
    child->rclone->expect_end();
    // rclone ends by itself once its mount is gone; one that does not
    // (stopped, or stuck on a dead server) is killed.
    if (!child->rclone->wait_end(options_.unmount_step)) child->rclone->kill();
    std::set<std::string> told;
    {
      std::lock_guard lock(child->told_mutex);
      told = child->told;
    }
    // A read-only mount took over what its read-write one left, reported then.
    if (!child->read_only) report_kept(child->mount_point, pending_uploads(child->cache_dir), told);
    return;
  }
  // No child of ours: an rclone left by an agent that died may still serve
  // the folder. It is given the same time to finish, then ended.
  auto strays = stray_rclone_mounts(folder);
  if (strays.empty()) return;
  auto deadline = steady_clock::now() + options_.unmount_step;
  while (steady_clock::now() < deadline) {
    if (stray_rclone_mounts(folder).empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (pid_t pid : stray_rclone_mounts(folder)) {
    write_log(fmt::format("ending rclone {} left behind at {}", pid, folder.string()));
    (void)base::matar_arvore(pid);
  }
}

void LinuxRedirector::send_set_aside_saves(const fs::path& cache_dir, const fs::path& folder,
                                           const std::string& mount_point,
                                           const RedirectorEvents& events) {
  const fs::path keep_dir = unsent_saves_folder(cache_dir.parent_path());
  auto outcome = send_set_aside(cache_dir, folder, keep_dir);
  for (const auto& file : outcome.sent) write_log(fmt::format("sent again through the mount: {}", file));
  for (const auto& kept : outcome.kept) {
    auto file = kept.lexically_relative(keep_dir).generic_string();
    write_log(fmt::format("changed on the service since it was saved here, not sent; kept at {}",
                          kept.string()));
    if (events.file_not_sent) events.file_not_sent(mount_point, file, kept.string());
  }
}

void LinuxRedirector::report_kept(const std::string& mount_point,
                                  const std::vector<std::string>& files,
                                  const std::set<std::string>& told) {
  std::function<void(const std::string&, const std::string&)> tell;
  {
    std::lock_guard lock(mutex_);
    tell = events_.file_kept;
  }
  for (const auto& file : files) {
    write_log(fmt::format("not yet on the service, kept on this disk for the next mount: {}", file));
    // Whoever heard of its failed upload already is not told twice.
    if (tell && !told.contains(file)) tell(mount_point, file);
  }
}

Result<void> LinuxRedirector::forget_credential() { return {}; }

Result<void> LinuxRedirector::prepare_mount_point(const std::string& mount_point) {
  auto folder = linux_mount_folder(mount_point, *options_.folders);
  if (!folder) return std::unexpected(folder.error());
  if (entry_at(*folder)) return {};  // a dead endpoint of ours, detached at attachment
  std::error_code ec;
  auto status = fs::symlink_status(*folder, ec);
  if (ec || !fs::exists(status)) return private_folder(*folder);
  if (!fs::is_directory(fs::status(*folder, ec))) {
    return base::falha(fmt::format("mount path exists but is not a directory: {}", folder->string()));
  }
  // Mounting over files would hide them until the unmount.
  if (fs::directory_iterator(*folder, ec) != fs::directory_iterator()) {
    return base::falha(fmt::format(
        "the mount folder {} is not empty: move its files elsewhere or choose another mount point",
        folder->string()));
  }
  return {};
}

Result<void> LinuxRedirector::attach_drive(const std::string& url, const std::string& mount_point) {
  auto folder = linux_mount_folder(mount_point, *options_.folders);
  if (!folder) return std::unexpected(folder.error());
  auto rclone_path = find_tool("rclone");
  if (!rclone_path) return std::unexpected(rclone_path.error());
  // rclone mounts through fusermount3, which it finds on PATH itself.
  if (auto tool = find_tool("fusermount3"); !tool) return std::unexpected(tool.error());
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    return base::falha("FUSE is not available here: /dev/fuse cannot be opened");
  }
  if (auto locked = lock_.acquire(); !locked) return std::unexpected(locked.error());
  finish_child(*folder);
  if (entry_at(*folder)) {
    // The endpoint of a mount whose rclone is gone.
    write_log(fmt::format("detaching a dead mount at {}", folder->string()));
    (void)runner_.run({"fusermount3", "-u", "-z", folder->string()}, options_.unmount_step);
  }

  RcloneMountOptions rclone;
  rclone.read_only = read_only_.load();
  RedirectorEvents events;
  {
    std::lock_guard lock(mutex_);
    rclone.cache_dir = write_cache_.empty() ? options_.drive_folder / "mount-cache" : write_cache_;
    events = events_;
  }
  if (auto made = private_folder(rclone.cache_dir); !made) return made;
  rclone.log_file = rclone.cache_dir / "rclone.log";
  if (!rclone.read_only) {
    for (const auto& file : set_aside_unrecorded(rclone.cache_dir)) {
      write_log(fmt::format("set aside to be sent again, its cache record cut short: {}", file));
    }
  }
  auto argv = rclone_mount_argv(url, *folder, rclone);
  argv[0] = rclone_path->string();
  auto before = entry_at(*folder);

  auto child = std::make_unique<Child>();
  child->mount_point = mount_point;
  child->cache_dir = rclone.cache_dir;
  child->url = url;
  child->read_only = rclone.read_only;
  RcloneWatch watch;
  watch.upload = [this, raw = child.get(), events](const UploadEvent& event) {
    if (event.kind == UploadEvent::Kind::uploaded) {
      std::lock_guard lock(raw->told_mutex);
      raw->told.erase(event.file);
      return;
    }
    if (event.kind != UploadEvent::Kind::failed) return;
    {
      std::lock_guard lock(raw->told_mutex);
      if (!raw->told.insert(event.file).second) return;  // once per failure streak
    }
    write_log(fmt::format("upload failed, kept on this disk and retried: {}: {}", event.file,
                          elide_mount_id(event.error, mount_id_in(raw->url))));
    if (events.file_kept) events.file_kept(raw->mount_point, event.file);
  };
  // An rclone that ends before its mount shows is the attachment's failure,
  // reported by it; only a mount that was up can be lost.
  auto attached = std::make_shared<std::atomic<bool>>(false);
  watch.ended = [this, mount_point, events, attached](const std::string& why) {
    if (!attached->load()) return;
    write_log(fmt::format("rclone serving {} ended ({}): the mount is gone", mount_point, why));
    if (events.mount_lost) events.mount_lost(mount_point, why);
  };
  // A failed attachment leaves the Drive free for another agent of the user.
  auto give_up = [this](base::Erro error) -> Result<void> {
    release_lock_if_idle();
    return std::unexpected(std::move(error));
  };
  auto started = RcloneChild::start(argv, rclone_config_text(url), rclone.log_file, std::move(watch));
  if (!started) return give_up(std::move(started.error()));
  child->rclone = std::move(*started);

  auto deadline = steady_clock::now() + options_.mount_wait;
  while (steady_clock::now() < deadline) {
    // A dead mount left at the folder is not the new one.
    auto entry = entry_at(*folder);
    if (entry && entry->fs_type.starts_with("fuse") && (!before || entry->id != before->id)) {
      {
        std::lock_guard lock(mutex_);
        attached->store(true);
        children_[mountinfo_path(*folder)] = std::move(child);
      }
      if (!rclone.read_only) send_set_aside_saves(rclone.cache_dir, *folder, mount_point, events);
      return {};
    }
    if (child->rclone->ended()) {
      return give_up(base::Erro(fmt::format("rclone mount at {} ended ({}): {}", folder->string(),
                                            child->rclone->end_description(),
                                            elide_mount_id(child->rclone->last_error(),
                                                           mount_id_in(url)))));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  child->rclone->kill();
  if (entry_at(*folder)) {
    (void)runner_.run({"fusermount3", "-u", "-z", folder->string()}, options_.unmount_step);
  }
  return give_up(base::Erro(fmt::format("rclone did not mount {} within {} s", folder->string(),
                                        std::chrono::duration_cast<std::chrono::seconds>(
                                            options_.mount_wait).count())));
}

Result<void> LinuxRedirector::set_read_only(const std::string& mount_point, bool read_only) {
  read_only_.store(read_only);
  auto folder = linux_mount_folder(mount_point, *options_.folders);
  if (!folder) return std::unexpected(folder.error());
  std::optional<std::string> url;
  {
    std::lock_guard lock(mutex_);
    auto it = children_.find(mountinfo_path(*folder));
    if (it != children_.end() && it->second->read_only != read_only) url = it->second->url;
  }
  if (!url) return {};
  // Going read-only means the service is out of reach: no upload held
  // now can finish, so the mount is not kept waiting for them.
  if (auto unmounted = unmount_folder(*folder, !read_only); !unmounted) return unmounted;
  return attach_drive(*url, mount_point);
}

std::optional<pid_t> LinuxRedirector::child_pid(const std::string& mount_point) {
  auto folder = linux_mount_folder(mount_point, *options_.folders);
  if (!folder) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = children_.find(mountinfo_path(*folder));
  if (it == children_.end()) return std::nullopt;
  return it->second->rclone->pid();
}

}  // namespace drive_core

#endif  // _WIN32
