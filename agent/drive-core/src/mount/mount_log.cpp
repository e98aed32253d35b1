/*
 * Formats, rotates and appends the lines of mount.log, and strips mount ids from texts.
 * MountLog::write builds the line before it takes the mutex, then makes the folder if needed,
 * rotates and appends through a descriptor opened for that one line, so a log deleted between two
 * lines is created again. Eliding is a separate step: write stores the text as given.
 */
#include "agent/drive-core/src/mount/mount_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "agent/drive-core/src/config/config.h"

namespace drive_core {

namespace fs = std::filesystem;

std::string mount_log_line(std::string_view message, std::chrono::system_clock::time_point when) {
  auto seconds = std::chrono::system_clock::to_time_t(when);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("[{}.{:03}] {}\n", stamp, millis, message);
}

std::string elide_mount_id(std::string_view text, std::string_view mount_id) {
  // An empty id would be found at every position without moving `from`, so the loop would never
  // end.
  if (mount_id.empty()) return std::string(text);
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find(mount_id); at != std::string_view::npos;
       at = text.find(mount_id, from)) {
    out.append(text.substr(from, at - from));
    out.append("…");
    from = at + mount_id.size();
  }
  out.append(text.substr(from));
  return out;
}

MountLog::MountLog(fs::path folder, std::uintmax_t max_bytes)
    : folder_(std::move(folder)), max_bytes_(max_bytes) {}

void MountLog::write(std::string_view message) {
  std::string line = mount_log_line(message, std::chrono::system_clock::now());
  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (!fs::exists(folder_, ec)) {
    // Only missing parents get default permissions; mkdir makes the folder itself with 0700.
    fs::create_directories(folder_.parent_path(), ec);
    ::mkdir(folder_.c_str(), 0700);  // the Drive folder: this user's only
  }
  fs::path file = path();
  auto size = fs::file_size(file, ec);
  // For a missing file file_size sets ec, so nothing is rotated. A file that would end at exactly
  // max_bytes_ stays.
  if (!ec && size + line.size() > max_bytes_) {
    fs::path old = file;
    old += ".1";
    fs::rename(file, old, ec);  // replaces the older mount.log.1
  }
  // Names of the user's files pass here: readable by this user only.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A symbolic link at this name also ends here, through O_NOFOLLOW.
  if (fd < 0) return;
  ::fchmod(fd, 0600);  // a log left by an older build may be wider
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

MountLog& default_mount_log() {
  static MountLog log(drive_config_folder());
  return log;
}

void mount_log(std::string_view message) { default_mount_log().write(message); }

}  // namespace drive_core
