#pragma once
// Child processes of the redirector layer, behind an interface so that every
// command line can be checked as text with a scripted runner on any OS.
//
// Commands are argument vectors, never shell text. argv[0] is the tool's
// plain name ("net", "reg", "fusermount3"); the system runner resolves it (on
// Windows to its absolute System32 path, never through the search path).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/drive-core/src/result.h"

namespace drive_core {

struct CommandOutput {
  std::optional<int> exit_code;  // absent when the child was ended by a signal
  std::string out;               // standard output, decoded as UTF-8
  std::string err;               // standard error, decoded as UTF-8

  bool ok() const { return exit_code && *exit_code == 0; }
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `argv` to its end with standard input closed and both outputs
  // captured. Fails only when the command cannot be started, or when `limit`
  // passes (the child is then killed and the error is of kind
  // `tempo_esgotado`). Blocking.
  virtual Result<CommandOutput> run(const std::vector<std::string>& argv,
                                    std::optional<std::chrono::milliseconds> limit = {}) = 0;
};

// The platform's runner. On Windows children start without a console window.
CommandRunner& system_command_runner();

// Where a Windows tool lives under the Windows folder `system_root`
// ("C:\Windows"): "net" gives "C:\Windows\System32\net.exe", "powershell"
// "C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe".
std::string windows_program_path(std::string_view program, std::string_view system_root);

}  // namespace drive_core
