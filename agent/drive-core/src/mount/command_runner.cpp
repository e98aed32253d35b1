/*
 * Runs a command through base::executar and turns its outcome into a CommandOutput. On Windows the
 * tool's name is first replaced by a path built from the system folder; elsewhere it is passed on
 * unchanged.
 */
#include "agent/drive-core/src/mount/command_runner.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/processo.h"
#include "base/texto.h"

namespace drive_core {

// Builds text only and does not check that the file exists. Trailing separators are dropped first,
// so "C:\Windows\" and "C:\Windows" give the same path.
std::string windows_program_path(std::string_view program, std::string_view system_root) {
  std::string root(system_root);
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  if (program == "powershell") {
    return fmt::format("{}\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", root);
  }
  return fmt::format("{}\\System32\\{}.exe", root, program);
}

namespace {

class SystemRunner final : public CommandRunner {
 public:
  Result<CommandOutput> run(const std::vector<std::string>& argv,
                            std::optional<std::chrono::milliseconds> limit) override {
    std::vector<std::string> resolved = argv;
#ifdef _WIN32
    // Tools run from System32 by absolute path: a "net.exe" planted in the
    // working folder or on PATH must never be the one we start.
    const char* root = std::getenv("SystemRoot");
    // argv must not be empty here. An unset or empty SystemRoot falls back to the usual folder.
    resolved[0] = windows_program_path(argv[0], root && *root ? root : "C:\\Windows");
#endif
    base::OpcoesProcesso options;
    options.limite = limit;
    auto done = base::executar(resolved, options);
    if (!done) return std::unexpected(done.error());
    // A non-zero exit code still counts as a result and not an error, so callers have to look at
    // ok().
    return CommandOutput{done->estado.codigo, base::decodificar_utf8_com_perdas(done->saida),
                         base::decodificar_utf8_com_perdas(done->erros)};
  }
};

}  // namespace

CommandRunner& system_command_runner() {
  static SystemRunner runner;
  return runner;
}

}  // namespace drive_core
