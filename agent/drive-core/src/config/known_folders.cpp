/*
 * Answers where the user's folders are by asking the operating system at each call, with one
 * branch for Windows and one for other systems. Outside Windows the data folder falls back on the
 * profile folder. An unknown folder comes back as nullopt, never as an empty path.
 */
#include "agent/drive-core/src/config/known_folders.h"

#ifdef _WIN32
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>
#endif

namespace drive_core {

namespace {

#ifdef _WIN32
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  std::optional<std::filesystem::path> found;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &raw))) found = std::filesystem::path(raw);
  // The buffer must be released whether or not the call succeeded, and freeing null does nothing.
  // The path above already holds its own copy.
  CoTaskMemFree(raw);
  return found;
}
#endif

class SystemKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> profile_folder() const override {
#ifdef _WIN32
    return known_folder(FOLDERID_Profile);
#else
    // An empty HOME counts as unset; taken as it is, it would turn the user's folders into
    // relative paths.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
      return std::filesystem::path(home);
    }
    // sysconf gives -1 when the system names no limit, and the buffer then gets 16384 bytes.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // A user without an entry is not an error: the call returns 0 and leaves result null, so both
    // are checked.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr && *result->pw_dir != '\0') {
      return std::filesystem::path(result->pw_dir);
    }
    return std::nullopt;
#endif
  }

  std::optional<std::filesystem::path> local_data_folder() const override {
#ifdef _WIN32
    return known_folder(FOLDERID_LocalAppData);
#else
    // The XDG rule: a relative value is invalid and is ignored.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
      return std::filesystem::path(data);
    }
    auto profile = profile_folder();
    if (!profile) return std::nullopt;
    return *profile / ".local" / "share";
#endif
  }
};

}  // namespace

const KnownFolders& system_known_folders() {
  static const SystemKnownFolders folders;
  return folders;
}

}  // namespace drive_core
