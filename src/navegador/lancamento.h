#pragma once
// The browser launch's own pieces, shared with its tests.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/erro.h"
#include "src/navegador/devtools.h"

namespace lexoria {

// The full argument vector of a launch: the profile switch, the DevTools port
// the driver reads back, the configured switches, "--no-sandbox" when running
// as root, the test-only extras, and a blank first page.
std::vector<std::string> montar_linha_de_comando(const std::filesystem::path& executavel,
                                                 const ConfigNavegador& config, bool como_root);

struct ProcessoIniciado {
  std::uint32_t pid = 0;
  int fd_stderr = -1;  // read end of the child's stderr; the caller owns it
};
// Spawns argv without a shell: stdin and stdout on /dev/null, stderr piped.
base::Resultado<ProcessoIniciado> iniciar_processo(const std::vector<std::string>& argv);

}  // namespace lexoria
