#pragma once
// A local file handed to a reader. A temporary download belongs to its
// `LocalFile` and is deleted when the record goes; a file of the engine's
// cache is only pointed at and never deleted here.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace drive_core {

class LocalFile {
 public:
  LocalFile(std::filesystem::path path, bool temporary,
            std::optional<std::string> etag = std::nullopt)
      : path_(std::move(path)), temporary_(temporary), etag_(std::move(etag)) {}

  LocalFile(LocalFile&& other) noexcept
      : path_(std::move(other.path_)),
        temporary_(std::exchange(other.temporary_, false)),
        etag_(std::move(other.etag_)) {}

  LocalFile& operator=(LocalFile&& other) noexcept {
    if (this != &other) {
      remove_if_temporary();
      path_ = std::move(other.path_);
      temporary_ = std::exchange(other.temporary_, false);
      etag_ = std::move(other.etag_);
    }
    return *this;
  }

  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  ~LocalFile() { remove_if_temporary(); }

  const std::filesystem::path& path() const { return path_; }
  bool temporary() const { return temporary_; }
  // The service's version tag of these bytes, when known: the one to send
  // with them, rather than a later lookup's, which may name newer content.
  const std::optional<std::string>& etag() const { return etag_; }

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
  std::optional<std::string> etag_;
};

}  // namespace drive_core
