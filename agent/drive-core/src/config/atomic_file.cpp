/*
 * Each replacement creates a temporary file beside the target, fills it from memory or from
 * another file, flushes and closes it, and renames it into place. A scoped object owns the
 * descriptor and the temporary name, so an early return on an error cleans up both. The staging
 * variant stops before the rename and hands the finished file to its caller.
 */
#include "agent/drive-core/src/config/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace drive_core {

namespace {

// Shared by all threads, so that two writers of the same target get different temporary names.
std::atomic<unsigned long> temporary_counter{0};

// Closes the descriptor and removes the temporary file unless released.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  // A copy would close the same descriptor and remove the same file a second time.
  TemporaryFile(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!released_) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }

  // The Drive's files are the user's alone, like its downloads.
  Result<void> create(unsigned mode = 0600) {
    // O_EXCL makes the open fail if the name already exists instead of writing into that file, and
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                 static_cast<mode_t>(mode));
    if (fd_ < 0) return std::unexpected(system_error(errno));
    return {};
  }

  Result<void> write(std::string_view bytes) {
    // A write may take only part of the bytes: if 40000 of 65536 are written, the next round
    // offers the remaining 25536. An interrupted call is repeated with the same bytes.
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(system_error(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }

  Result<void> copy_from(const std::filesystem::path& source) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(system_error(errno));
    char buffer[64 * 1024];
    Result<void> outcome;
    for (;;) {
      const ssize_t got = ::read(in, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        outcome = std::unexpected(system_error(errno));
        break;
      }
      // Zero means the end of the source, so an empty source gives an empty copy and success.
      if (got == 0) break;
      outcome = write(std::string_view(buffer, static_cast<std::size_t>(got)));
      if (!outcome) break;
    }
    ::close(in);
    return outcome;
  }

  // Flushes the bytes to disk and closes the file, which stays.
  Result<void> finish() {
    if (::fsync(fd_) != 0) return std::unexpected(system_error(errno));
    // The member is cleared before the close, so the destructor does not close the same number
    // again even when this close reports an error. If the flush fails, the descriptor is still
    // held and the destructor closes it.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(system_error(errno));
    return {};
  }

  void release() { released_ = true; }

  Result<void> commit_as(const std::filesystem::path& target) {
    if (auto r = finish(); !r) return r;
    // The flush comes before the rename, so the target's name does not point to bytes that have
    // yet to be flushed. If the rename fails, the destructor removes the temporary file.
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return std::unexpected(system_error(errno));
    }
    released_ = true;
    return {};
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool released_ = false;
};

}  // namespace

Erro system_error(int errno_value) {
  // Error number 2, for example, becomes "No such file or directory (os error 2)" on Linux.
  return system_error(std::error_code(errno_value, std::generic_category()));
}

Erro system_error(const std::error_code& code) {
  return Erro(fmt::format("{} (os error {})", code.message(), code.value()));
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  // Relaxed order is enough, since only the uniqueness of the number matters.
  const auto n = temporary_counter.fetch_add(1, std::memory_order_relaxed);
  // For "conf/a.json", process 41 and counter 7 this gives "conf/.a.json.41-7.tmp". Staying in the
  // target's folder lets the rename work within one file system.
  auto name = fmt::format(".{}.{}-{}.tmp", target.filename().string(),
                          static_cast<long>(::getpid()), n);
  return target.parent_path() / name;
}

Result<void> replace_file_with_bytes(const std::filesystem::path& target,
                                     std::string_view bytes, unsigned mode) {
  TemporaryFile temporary(temporary_sibling(target));
  if (auto r = temporary.create(mode); !r) return r;
  if (auto r = temporary.write(bytes); !r) return r;
  return temporary.commit_as(target);
}

Result<void> replace_file_with_copy(const std::filesystem::path& target,
                                    const std::filesystem::path& source) {
  TemporaryFile temporary(temporary_sibling(target));
  if (auto r = temporary.create(); !r) return r;
  if (auto r = temporary.copy_from(source); !r) return r;
  return temporary.commit_as(target);
}

Result<std::filesystem::path> stage_copy_beside(const std::filesystem::path& target,
                                                const std::filesystem::path& source) {
  auto name = temporary_sibling(target);
  TemporaryFile temporary(name);
  if (auto r = temporary.create(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = temporary.copy_from(source); !r) return std::unexpected(std::move(r.error()));
  if (auto r = temporary.finish(); !r) return std::unexpected(std::move(r.error()));
  // Without this the destructor would remove the copy whose name is being returned; from here on
  // the caller owns the file.
  temporary.release();
  return name;
}

}  // namespace drive_core
