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
};

// The operating system's answer: on Linux $HOME, else the password database;
// on Windows the Profile known folder.
const KnownFolders& system_known_folders();

// A fixed answer, for tests; std::nullopt plays an unknown profile folder.
class FixedKnownFolders final : public KnownFolders {
 public:
  explicit FixedKnownFolders(std::optional<std::filesystem::path> profile)
      : profile_(std::move(profile)) {}
  std::optional<std::filesystem::path> profile_folder() const override { return profile_; }

 private:
  std::optional<std::filesystem::path> profile_;
};

}  // namespace drive_core
