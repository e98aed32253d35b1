#pragma once
// A local file handed to a reader. A temporary download belongs to its
// `LocalFile` and is deleted when the record goes; a file of the engine's
// cache is only pointed at and never deleted here.

#include <filesystem>
#include <system_error>
#include <utility>

namespace drive_core {

class LocalFile {
 public:
  LocalFile(std::filesystem::path path, bool temporary)
      : path_(std::move(path)), temporary_(temporary) {}

  LocalFile(LocalFile&& other) noexcept
      : path_(std::move(other.path_)),
        temporary_(std::exchange(other.temporary_, false)) {}

  LocalFile& operator=(LocalFile&& other) noexcept {
    if (this != &other) {
      remove_if_temporary();
      path_ = std::move(other.path_);
      temporary_ = std::exchange(other.temporary_, false);
    }
    return *this;
  }

  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  ~LocalFile() { remove_if_temporary(); }

  const std::filesystem::path& path() const { return path_; }
  bool temporary() const { return temporary_; }

 private:
  void remove_if_temporary() noexcept {
    if (temporary_) {
      std::error_code ignored;  // a file that cannot be removed is left behind
      std::filesystem::remove(path_, ignored);
      temporary_ = false;
    }
  }

  std::filesystem::path path_;
  bool temporary_;
};

}  // namespace drive_core
