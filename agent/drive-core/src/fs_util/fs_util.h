#pragma once
// Files the Drive writes (the server's upload spools and local-only files,
// the engine's temporary downloads), opened and written on the blocking pool
// so a slow disk never stalls the async workers.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "agent/drive-core/src/result.h"

namespace drive_core {

namespace asio = boost::asio;

// The "write zero" failure: a write that accepted no bytes.
std::error_code write_zero_error();

// An open file, written from its start. Move-only; closes when the last of
// the record and its writes in flight goes, so a write its caller abandoned
// never lands in a descriptor since reused for another file.
class WritableFile {
 public:
  WritableFile() = default;
  explicit WritableFile(int fd);
  WritableFile(WritableFile&& other) noexcept = default;
  WritableFile& operator=(WritableFile&& other) noexcept = default;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;

  bool is_open() const { return fd_ != nullptr; }

  // Writes some of `data` on the blocking pool; returns how many bytes. The
  // bytes are copied first, so `data` need only live until the call starts.
  asio::awaitable<std::expected<std::size_t, std::error_code>> write(
      std::span<const char> data);
  // Writes all of `data`; a write that accepts nothing is a failure.
  asio::awaitable<std::expected<void, std::error_code>> write_all(
      std::span<const char> data);
  // Hands every byte written so far to the file system.
  asio::awaitable<std::expected<void, std::error_code>> flush();

 private:
  struct Fd;
  std::shared_ptr<Fd> fd_;
};

// Opens `path` for writing, created when missing and truncated when present,
// on the blocking pool. Files are private to the user (0600).
asio::awaitable<std::expected<WritableFile, std::error_code>> run_blocking_fs(
    std::filesystem::path path);

// Deletes the file at `path` when destroyed; a failure to delete is ignored.
class TempFileGuard {
 public:
  TempFileGuard() = default;
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempFileGuard(TempFileGuard&& other) noexcept;
  TempFileGuard& operator=(TempFileGuard&& other) noexcept;
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard();

  const std::filesystem::path& path() const { return path_; }

 private:
  void remove();
  std::filesystem::path path_;
};

}  // namespace drive_core
