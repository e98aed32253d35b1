/*
 * Maps, lists and removes a WebDAV drive by running Windows commands and reading the text they
 * print. attach_drive() turns the URL into a UNC path, checks the registry limits, raises them if
 * needed, starts the service, maps the drive and then labels it; the mapping alone decides
 * success. Unmounting and the queries about a mapping go through a fresh "net use" listing each
 * time. The only state kept between calls is elevated_, which limits the elevation prompt.
 */
#include "agent/drive-core/src/mount/windows_redirector.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/texto.h"

namespace drive_core {

namespace fs = std::filesystem;

namespace {

// Lines split at "\n", a closing "\r" dropped, each trimmed.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // Without a newline `end` is npos, so substr() takes the whole rest and the loop stops after
    // that last line. The views point into `text`, which must outlive the result.
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(base::aparar(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view without_trailing_backslashes(std::string_view text) {
  while (!text.empty() && text.back() == '\\') text.remove_suffix(1);
  return text;
}

// Removes repeated prefixes too: "0x0x10" with the prefix "0x" becomes "10". The prefix must not
// be empty, or the loop would not end.
std::string_view strip_every(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

bool is_drive_letter(std::string_view text) {
  return text.size() == 2 && text[1] == ':' &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

}  // namespace

std::string webdav_unc_path(std::string_view url) {
  std::string_view rest = strip_every(strip_every(url, "https://"), "http://");
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // The slash itself is dropped because the formats below add their own backslash. A URL without a
  // path therefore still ends in one.
  std::string path(slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1));
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  auto colon = authority.find(':');
  // A missing port and an empty one ("host:") both give the form without "@". When there is no
  // colon, substr(0, npos) keeps the whole authority.
  if (colon == std::string_view::npos || colon + 1 == authority.size()) {
    return fmt::format("\\\\{}\\{}", authority.substr(0, colon), path);
  }
  return fmt::format("\\\\{}@{}\\{}", authority.substr(0, colon), authority.substr(colon + 1),
                     path);
}

std::string label_key(std::string_view unc_path) {
  std::string key(LABEL_KEY_PREFIX);
  for (char c : unc_path) key += c == '\\' ? '#' : c;
  return key;
}

std::vector<std::string> reg_add_commands(const std::array<WebclientLimit, 2>& limits) {
  std::vector<std::string> lines;
  for (const auto& limit : limits) {
    // The key is quoted because cmd parses this line as one string. "/reg:64" selects the 64-bit
    // registry view, the same one that query_limit() reads, so a later check sees what was written
    // here.
    lines.push_back(fmt::format("reg add \"{}\" /v {} /t REG_DWORD /d {} /f /reg:64",
                                WEBCLIENT_PARAMETERS_KEY, limit.name, limit.value));
  }
  return lines;
}

std::string elevation_script() {
  // cmd's "&" runs the next command even when the previous one failed, so WebClient is started
  // again even if a write or the stop did not work. The restart comes last so that the service
  // starts with the new values in place.
  std::string command =
      fmt::format("{} & net stop WebClient /y & net start WebClient",
                  fmt::join(reg_add_commands(WEBCLIENT_LIMITS), " & "));
  std::string quoted;
  for (char c : command) {
    quoted += c;
    // The command sits inside a single-quoted PowerShell string, where a quote is written as two.
    if (c == '\'') quoted += '\'';
  }
  return fmt::format(
      "Start-Process cmd -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList '/c {}'", quoted);
}

std::optional<std::uint32_t> parse_reg_dword(std::string_view output) {
  for (std::string_view line : trimmed_lines(output)) {
    if (line.find("REG_DWORD") == std::string_view::npos) continue;
    // A line that contains "REG_DWORD" has at least one token, so back() is valid. The value is
    // the last token on the line.
    auto tokens = base::dividir_em_espacos(line);
    std::string_view digits = strip_every(tokens.back(), "0x");
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    // from_chars() does not accept a "0x" prefix in base 16, hence the stripping above. "0x708"
    // gives 1800, while "0x100000000" is out of range for 32 bits and gives nothing.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // Trailing characters that are not hex digits reject the whole value rather than yield its
    // leading part.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

bool limit_needs_change(const WebclientLimit& limit, std::uint32_t current) {
  // With at_least and a value of 1800, a current 3600 is left alone and 60 needs the change.
  // Without it, any difference counts.
  return limit.at_least ? current < limit.value : current != limit.value;
}

bool listing_shows(std::string_view listing, std::string_view mount_point) {
  std::string_view name = without_trailing_backslashes(mount_point);
  // A mount point of backslashes alone ends up empty, and every line starts with an empty name.
  if (name.empty()) return false;
  std::string padded = fmt::format(" {} ", name);
  for (std::string_view line : trimmed_lines(listing)) {
    // The name opens the trimmed line when the status column is blank; otherwise it must stand
    // between spaces, so "J:" is not found inside a longer word. The comparison is case-sensitive.
    if (line.starts_with(name) || line.find(padded) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string> listing_remote(std::string_view listing, std::string_view mount_point) {
  std::string_view name = without_trailing_backslashes(mount_point);
  if (name.empty()) return std::nullopt;
  for (std::string_view line : trimmed_lines(listing)) {
    auto tokens = base::dividir_em_espacos(line);
    // Stops one short of the end because the remote is the token after the name; a name that
    // closes its line has none and the search goes on.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
      if (tokens[i] == name) return std::string(tokens[i + 1]);
    }
  }
  return std::nullopt;
}

namespace windows_commands {
std::vector<std::string> list_connections() { return {"net", "use"}; }
std::vector<std::string> delete_connection(const std::string& mount_point) {
  return {"net", "use", mount_point, "/delete", "/y"};
}
std::vector<std::string> forget_credential() { return {"cmdkey", "/delete:127.0.0.1"}; }
std::vector<std::string> query_limit(std::string_view name) {
  return {"reg", "query", std::string(WEBCLIENT_PARAMETERS_KEY), "/v", std::string(name),
          "/reg:64"};
}
std::vector<std::string> elevate(const std::string& script) {
  return {"powershell", "-NoProfile", "-Command", script};
}
std::vector<std::string> start_webclient() { return {"net", "start", "WebClient"}; }
std::vector<std::string> map_drive(const std::string& mount_point, const std::string& unc_path) {
  return {"net", "use", mount_point, unc_path, "/persistent:no"};
}
std::vector<std::string> label_drive(const std::string& unc_path) {
  return {"reg", "add", label_key(unc_path), "/v", "_LabelFromReg", "/t", "REG_SZ",
          "/d",  "Lexoria Drive", "/f"};
}
}  // namespace windows_commands

std::optional<std::uint32_t> read_webclient_dword(CommandRunner& runner, std::string_view name) {
  auto done = runner.run(windows_commands::query_limit(name));
  if (!done) return std::nullopt;
  return parse_reg_dword(done->out);
}

Result<void> prepare_mount_folder(const fs::path& folder) {
  std::error_code ec;
  auto status = fs::status(folder, ec);
  // A path whose status cannot be read is treated like a missing one, and creating it then reports
  // the actual error. The parent is made in its own step so that the message tells which of the
  // two failed.
  if (ec || !fs::exists(status)) {
    if (folder.has_parent_path()) {
      fs::create_directories(folder.parent_path(), ec);
      if (ec) {
        return base::falha(fmt::format("failed to create mount parent {}: {}",
                                       folder.parent_path().string(), ec.message()));
      }
    }
    fs::create_directories(folder, ec);
    if (ec) {
      return base::falha(
          fmt::format("failed to create mount directory {}: {}", folder.string(), ec.message()));
    }
    return {};
  }
  if (!fs::is_directory(status)) {
    return base::falha(fmt::format("mount path exists but is not a directory: {}", folder.string()));
  }
  return {};
}

bool WindowsRedirector::drive_is_mapped(const std::string& mount_point) {
  auto done = runner_.run(windows_commands::list_connections());
  // A listing that cannot be run or exits with an error counts as not mapped.
  return done && done->ok() && listing_shows(done->out, mount_point);
}

std::optional<std::string> WindowsRedirector::mapped_remote(const std::string& mount_point) {
  auto done = runner_.run(windows_commands::list_connections());
  if (!done || !done->ok()) return std::nullopt;
  return listing_remote(done->out, mount_point);
}

bool WindowsRedirector::is_own_remote(const std::string& remote, std::uint16_t port) const {
  // The backslash after the port ends the number, so port 1781 does not match a remote on
  // "@17818".
  return remote.starts_with(fmt::format("\\\\127.0.0.1@{}\\drive\\", port));
}

Result<void> WindowsRedirector::unmount_drive(const std::string& mount_point) {
  // A drive that is not listed is already in the wanted state, so nothing is run and the call
  // succeeds.
  if (!drive_is_mapped(mount_point)) return {};
  // Bounded so that an exit never waits on a redirector that hangs.
  auto done = runner_.run(windows_commands::delete_connection(mount_point),
                          std::chrono::seconds(15));
  if (!done) return std::unexpected(done.error());
  if (!done->ok()) return base::falha(fmt::format("net use /delete failed: {}", done->err));
  return {};
}

Result<void> WindowsRedirector::forget_credential() {
  (void)runner_.run(windows_commands::forget_credential());
  // The result is dropped, so a credential that cannot be deleted does not turn this into a
  // failure.
  return {};
}

Result<void> WindowsRedirector::prepare_mount_point(const std::string& mount_point) {
  // Trimming and stripping serve only the letter test: "J:\" and " J: " need no folder, while any
  // other path is used exactly as given.
  std::string_view letter = without_trailing_backslashes(base::aparar(mount_point));
  if (is_drive_letter(letter)) return {};
  return prepare_mount_folder(fs::path(mount_point));
}

Result<void> WindowsRedirector::attach_drive(const std::string& url,
                                             const std::string& mount_point) {
  std::string unc = webdav_unc_path(url);

  // The elevation prompt is shown at most once per process, and only for a
  // limit we could read and found wrong: an unreadable value proves nothing,
  // and a user who declined once is not asked again on every attempt.
  bool wrong = false;
  for (const auto& limit : WEBCLIENT_LIMITS) {
    auto current = read_webclient_dword(runner_, limit.name);
    if (current && limit_needs_change(limit, *current)) {
      wrong = true;
      // One wrong limit is enough, because the elevated script writes both.
      break;
    }
  }
  // exchange() comes second, so the single prompt is not used up while the limits are right. Of
  // two concurrent calls only one sees false and shows it.
  if (wrong && !elevated_.exchange(true)) {
    (void)runner_.run(windows_commands::elevate(elevation_script()));
  }

  (void)runner_.run(windows_commands::start_webclient());

  auto mapped = runner_.run(windows_commands::map_drive(mount_point, unc));
  if (!mapped) return std::unexpected(mapped.error());
  if (!mapped->ok()) {
    // Both streams are trimmed before joining, and the joined text again, so an empty one leaves
    // no stray space.
    std::string detail = fmt::format("{} {}", base::aparar(mapped->out), base::aparar(mapped->err));
    return base::falha(
        fmt::format("net use {} {} failed: {}", mount_point, unc, base::aparar(detail)));
  }
  (void)runner_.run(windows_commands::label_drive(unc));
  // The drive is mapped by now, so a failed label does not fail the call.
  return {};
}

}  // namespace drive_core
