#pragma once
// Where the user's folders are. The Drive folder lives in the profile folder;
// tests inject a fixed one instead of touching the real home.

#include <filesystem>
#include <optional>

namespace drive_core {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // The user's profile (home) folder, when it can be found.
  virtual std::optional<std::filesystem::path> profile_folder() const = 0;
  // The user's local application-data folder, when it can be found: on Linux
  // $XDG_DATA_HOME when it is an absolute path, else the profile folder's
  // ".local/share"; on Windows the LocalAppData known folder.
  virtual std::optional<std::filesystem::path> local_data_folder() const = 0;
};

// The operating system's answer: on Linux $HOME, else the password database;
// on Windows the Profile known folder.
const KnownFolders& system_known_folders();

// A fixed answer, for tests; std::nullopt plays an unknown folder.
class FixedKnownFolders final : public KnownFolders {
 public:
  explicit FixedKnownFolders(std::optional<std::filesystem::path> profile,
                             std::optional<std::filesystem::path> local_data = std::nullopt)
      : profile_(std::move(profile)), local_data_(std::move(local_data)) {}
  std::optional<std::filesystem::path> profile_folder() const override { return profile_; }
  std::optional<std::filesystem::path> local_data_folder() const override { return local_data_; }

 private:
  std::optional<std::filesystem::path> profile_;
  std::optional<std::filesystem::path> local_data_;
};

}  // namespace drive_core
