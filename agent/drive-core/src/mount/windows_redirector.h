#pragma once
// The Windows WebDAV redirector ("WebClient"), driven through "net use",
// "cmdkey", "reg" and an elevated PowerShell start. The command lines are
// built by pure functions and run through a `CommandRunner`, so they are
// checked as text on every OS.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/drive-core/src/mount/command_runner.h"
#include "agent/drive-core/src/mount/redirector.h"

namespace drive_core {

inline constexpr std::string_view WEBCLIENT_PARAMETERS_KEY =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\WebClient\\Parameters";
inline constexpr std::string_view LABEL_KEY_PREFIX =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\";

// A redirector limit: must equal `value`, or be at least `value`.
struct WebclientLimit {
  std::string_view name;
  std::uint32_t value;
  bool at_least;
};

inline constexpr std::array<WebclientLimit, 2> WEBCLIENT_LIMITS{{
    {"FileSizeLimitInBytes", 0xFFFFFFFFu, false},
    {"SendReceiveTimeoutInSec", 1800u, true},
}};

// "http://127.0.0.1:17818/drive/ID/Lexoria" -> "\\127.0.0.1@17818\drive\ID\Lexoria".
std::string webdav_unc_path(std::string_view url);
// The Explorer label key of a UNC path: LABEL_KEY_PREFIX and the path with
// every "\" as "#".
std::string label_key(std::string_view unc_path);
// One "reg add" command line per limit, for cmd.
std::vector<std::string> reg_add_commands(const std::array<WebclientLimit, 2>& limits);
// The PowerShell script that runs the registry writes and restarts the
// redirector with administrator rights.
std::string elevation_script();
// The value of the first "REG_DWORD" line of a "reg query" output.
std::optional<std::uint32_t> parse_reg_dword(std::string_view output);
// Whether a limit's current value needs the fix.
bool limit_needs_change(const WebclientLimit& limit, std::uint32_t current);
// Whether a "net use" listing shows the mount point (trailing "\" ignored).
bool listing_shows(std::string_view listing, std::string_view mount_point);
// The remote of the mount point in a "net use" listing: the token after it.
std::optional<std::string> listing_remote(std::string_view listing, std::string_view mount_point);

// The command lines, program first.
namespace windows_commands {
std::vector<std::string> list_connections();
std::vector<std::string> delete_connection(const std::string& mount_point);
std::vector<std::string> forget_credential();
std::vector<std::string> query_limit(std::string_view name);
std::vector<std::string> elevate(const std::string& script);
std::vector<std::string> start_webclient();
std::vector<std::string> map_drive(const std::string& mount_point, const std::string& unc_path);
std::vector<std::string> label_drive(const std::string& unc_path);
}  // namespace windows_commands

// The current value of one limit, or absent when it cannot be read.
std::optional<std::uint32_t> read_webclient_dword(CommandRunner& runner, std::string_view name);

class WindowsRedirector final : public Redirector {
 public:
  explicit WindowsRedirector(CommandRunner& runner) : runner_(runner) {}

  bool drive_is_mapped(const std::string& mount_point) override;
  std::optional<std::string> mapped_remote(const std::string& mount_point) override;
  bool is_own_remote(const std::string& remote, std::uint16_t port) const override;
  Result<void> unmount_drive(const std::string& mount_point) override;
  Result<void> forget_credential() override;
  Result<void> prepare_mount_point(const std::string& mount_point) override;
  // Checks the limits and raises them (elevated) at most once per redirector
  // and only when a value was read and is wrong; starts WebClient, maps the
  // drive and labels it.
  Result<void> attach_drive(const std::string& url, const std::string& mount_point) override;

 private:
  CommandRunner& runner_;
  std::atomic<bool> elevated_{false};
};

}  // namespace drive_core
