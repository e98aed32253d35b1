#ifndef _WIN32  // the Linux layer
#include "agent/drive-core/src/mount/linux_redirector.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/arvore_processos.h"
#include "base/processo.h"
#include "base/texto.h"
#include "agent/drive-core/src/mount/mount.h"

namespace drive_core {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

struct LinuxRedirector::Child {
  base::ProcessoFilho process;
  std::string url;  // secret: it holds the per-mount id
  bool read_only = false;
};

namespace {

// "\040" and the other octal escapes of mountinfo fields.
std::string unescape_mountinfo(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto octal = field.substr(i + 1, 3);
      if (octal.size() == 3 && octal.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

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

// The folder as mountinfo names it: the parent resolved (links and all), the
// last component as given. The mount point itself is never touched, since a
// hung FUSE mount would block the lookup.
fs::path comparable(const fs::path& folder) {
  fs::path normal = folder.lexically_normal();
  if (normal.has_filename() == false) normal = normal.parent_path();
  std::error_code ec;
  fs::path parent = fs::canonical(normal.parent_path(), ec);
  return ec ? normal : parent / normal.filename();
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

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string part; fields >> part;) parts.push_back(part);
    // id parent dev root mount-point options [optional...] - type source super
    std::size_t dash = 6;
    while (dash < parts.size() && parts[dash] != "-") ++dash;
    if (parts.size() < 5 || dash + 2 >= parts.size()) continue;
    entries.push_back({parts[0], unescape_mountinfo(parts[4]), parts[dash + 1],
                       unescape_mountinfo(parts[dash + 2])});
  }
  return entries;
}

std::string rclone_device_name(std::string_view url) {
  auto at = url.find("/drive/");
  if (at == std::string_view::npos) return std::string(url);
  auto id_start = at + 7;
  auto id_end = url.find('/', id_start);
  return fmt::format("{}…{}", url.substr(0, id_start),
                     id_end == std::string_view::npos ? std::string_view{} : url.substr(id_end));
}

std::vector<std::string> rclone_mount_argv(std::string_view url, const fs::path& folder,
                                           const RcloneMountOptions& options) {
  std::vector<std::string> argv{"rclone",
          "mount",
          ":webdav:",
          folder.string(),
          "--vfs-cache-mode",
          "writes",
          // Closed files go to the service at once, as the Windows
          // redirector's do, so nothing waits in the cache at unmount.
          "--vfs-write-back",
          "0s",
          "--cache-dir",
          options.cache_dir.string(),
          "--volname",
          "Lexoria Drive",
          "--devname",
          rclone_device_name(url),
          "--config",
          "/dev/null"};
  if (options.read_only) {
    // Offline nothing can be uploaded: rclone refuses every change at once,
    // and leaves the write cache, with any upload still pending, untouched
    // for the next read-write mount.
    argv.insert(argv.end(), {"--read-only", "--vfs-cache-mode", "off"});
  }
  return argv;
}

LinuxRedirector::LinuxRedirector(CommandRunner& runner, LinuxRedirectorOptions options)
    : runner_(runner), options_(std::move(options)) {}

LinuxRedirector::~LinuxRedirector() {
  std::vector<fs::path> folders;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [folder, child] : children_) folders.push_back(folder);
  }
  // At exit no mount may stay behind pointing at a server that is gone.
  for (const auto& folder : folders) {
    if (entry_at(folder)) {
      (void)runner_.run({"fusermount3", "-u", "-z", folder.string()}, options_.unmount_step);
    }
    end_child(folder);
  }
}

std::optional<MountEntry> LinuxRedirector::entry_at(const fs::path& folder) const {
  std::ifstream in(options_.mountinfo);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  fs::path wanted = comparable(folder);
  std::optional<MountEntry> found;
  for (auto& entry : parse_mountinfo(text)) {
    if (entry.mount_point == wanted) found = std::move(entry);  // the last one is on top
  }
  return found;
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

Result<void> LinuxRedirector::unmount_folder(const fs::path& folder) {
  if (!entry_at(folder)) {
    end_child(folder);
    return {};
  }
  if (auto tool = find_tool("fusermount3"); !tool) return std::unexpected(tool.error());
  auto done = runner_.run({"fusermount3", "-u", folder.string()}, options_.unmount_step);
  std::string detail = done ? std::string(base::aparar(done->err)) : done.error().mensagem();
  if (!done || !done->ok() || entry_at(folder)) {
    // Busy or hung (rclone stopped answering): detach it now; the kernel
    // lets go once the last user is done.
    auto lazy = runner_.run({"fusermount3", "-u", "-z", folder.string()}, options_.unmount_step);
    if (lazy && lazy->ok()) detail.clear();
  }
  end_child(folder);
  if (entry_at(folder)) {
    return base::falha(fmt::format("fusermount3 -u {} failed: {}", folder.string(), detail));
  }
  return {};
}

void LinuxRedirector::end_child(const fs::path& folder) {
  std::unique_ptr<Child> child;
  {
    std::lock_guard lock(mutex_);
    auto it = children_.find(comparable(folder));
    if (it == children_.end()) return;
    child = std::move(it->second);
    children_.erase(it);
  }
  // rclone ends by itself once its mount is gone; a child that does not
  // (stopped, or stuck on the dead server) is killed.
  auto deadline = steady_clock::now() + options_.unmount_step;
  while (steady_clock::now() < deadline) {
    auto state = child->process.verificar();
    if (!state || *state) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)base::matar_arvore(child->process.pid());
  (void)child->process.esperar();
}

Result<void> LinuxRedirector::forget_credential() { return {}; }

Result<void> LinuxRedirector::prepare_mount_point(const std::string& mount_point) {
  auto folder = linux_mount_folder(mount_point, *options_.folders);
  if (!folder) return std::unexpected(folder.error());
  return prepare_mount_folder(*folder);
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
  end_child(*folder);

  RcloneMountOptions rclone{options_.drive_folder / "mount-cache"};
  rclone.read_only = read_only_.load();
  std::error_code ignored;
  fs::create_directories(rclone.cache_dir, ignored);
  base::OpcoesProcesso process_options;
  // In the environment, which only this user can read; the command line is
  // visible to everyone.
  process_options.ambiente = {{"RCLONE_WEBDAV_URL", url}};
  auto argv = rclone_mount_argv(url, *folder, rclone);
  argv[0] = rclone_path->string();
  auto before = entry_at(*folder);
  auto started = base::ProcessoFilho::iniciar(argv,
                                              base::DestinoSaida::descartar,
                                              base::DestinoSaida::tubo, process_options);
  if (!started) return std::unexpected(started.error());
  auto child = std::make_unique<Child>(Child{std::move(*started), url, rclone.read_only});

  std::string last_error;
  auto deadline = steady_clock::now() + options_.mount_wait;
  while (steady_clock::now() < deadline) {
    // A dead mount left at the folder is not the new one.
    auto entry = entry_at(*folder);
    if (entry && entry->fs_type.starts_with("fuse") && (!before || entry->id != before->id)) {
      child->process.drenar_em_segundo_plano();
      std::lock_guard lock(mutex_);
      children_[comparable(*folder)] = std::move(child);
      return {};
    }
    auto line = child->process.ler_linha_erros(std::chrono::milliseconds(50));
    if (line && *line && !base::aparar(**line).empty()) last_error = std::string(base::aparar(**line));
    auto state = child->process.verificar();
    if (state && *state) {
      // Whatever it still wrote before it ended.
      for (auto more = child->process.ler_linha_erros(std::chrono::milliseconds(50));
           more && *more; more = child->process.ler_linha_erros(std::chrono::milliseconds(50))) {
        if (!base::aparar(**more).empty()) last_error = std::string(base::aparar(**more));
      }
      return base::falha(fmt::format("rclone mount at {} ended ({}): {}", folder->string(),
                                     (*state)->descricao(), last_error));
    }
    if (line && !*line) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)base::matar_arvore(child->process.pid());
  (void)child->process.esperar();
  if (entry_at(*folder)) {
    (void)runner_.run({"fusermount3", "-u", "-z", folder->string()}, options_.unmount_step);
  }
  return base::falha(fmt::format("rclone did not mount {} within {} s", folder->string(),
                                 std::chrono::duration_cast<std::chrono::seconds>(
                                     options_.mount_wait).count()));
}

Result<void> LinuxRedirector::set_read_only(const std::string& mount_point, bool read_only) {
  read_only_.store(read_only);
  auto folder = linux_mount_folder(mount_point, *options_.folders);
  if (!folder) return std::unexpected(folder.error());
  std::optional<std::string> url;
  {
    std::lock_guard lock(mutex_);
    auto it = children_.find(comparable(*folder));
    if (it != children_.end() && it->second->read_only != read_only) url = it->second->url;
  }
  if (!url) return {};
  if (auto unmounted = unmount_folder(*folder); !unmounted) return unmounted;
  return attach_drive(*url, mount_point);
}

std::optional<pid_t> LinuxRedirector::child_pid(const std::string& mount_point) {
  auto folder = linux_mount_folder(mount_point, *options_.folders);
  if (!folder) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = children_.find(comparable(*folder));
  if (it == children_.end()) return std::nullopt;
  return it->second->process.pid();
}

}  // namespace drive_core

#endif  // _WIN32
