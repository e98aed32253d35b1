#pragma once
// Replacing a file so that a reader, or the next start after a crash, sees
// either the old content or the whole new one, never a torn file: the new
// bytes go to a temporary file in the same folder, are flushed to disk, and
// the temporary file is renamed over the target.

#include <filesystem>
#include <string_view>

#include "agent/drive-core/src/result.h"

namespace drive_core {

// Replaces `target` with `bytes`. The folder must exist. The new file gets
// `mode` (less the umask) from its creation on, so a secret written with
// 0600 is never readable by others, not even for a moment.
Result<void> replace_file_with_bytes(const std::filesystem::path& target,
                                     std::string_view bytes,
                                     unsigned mode = 0600);

// Replaces `target` with a copy of `source`; `source` stays as it is.
Result<void> replace_file_with_copy(const std::filesystem::path& target,
                                    const std::filesystem::path& source);

// Writes a flushed copy of `source` to a fresh temporary file beside
// `target` and returns its name, for a caller that decides later whether to
// rename it over `target` or remove it. Nothing is left on failure.
Result<std::filesystem::path> stage_copy_beside(const std::filesystem::path& target,
                                                const std::filesystem::path& source);

// The name of a fresh temporary file beside `target` (hidden, unique within
// this process and across processes).
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// An operating-system error as an error value ("No such file or directory").
Erro system_error(int errno_value);
Erro system_error(const std::error_code& code);

}  // namespace drive_core
