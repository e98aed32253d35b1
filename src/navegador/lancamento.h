#pragma once
// The browser launch's own pieces, shared with its tests.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/erro.h"
#include "src/navegador/devtools.h"

namespace lexoria {

// The full argument vector of a launch: the profile switch, the DevTools
// pipe, the configured switches, "--no-sandbox" when running
// as root, the test-only extras, and a blank first page.
std::vector<std::string> montar_linha_de_comando(const std::filesystem::path& executavel,
                                                 const ConfigNavegador& config, bool como_root);

// The caller owns every descriptor.
struct ProcessoIniciado {
  std::uint32_t pid = 0;
  int fd_stderr = -1;     // read end of the child's stderr
  int fd_comandos = -1;   // write end of the pipe the child reads as its descriptor 3
  int fd_respostas = -1;  // read end of the pipe the child writes as its descriptor 4
};
// Spawns argv without a shell: stdin and stdout on /dev/null, stderr piped,
// the DevTools pipe on descriptors 3 and 4 and nothing else of ours, and a
// kill when the spawning thread ends. Blocking.
base::Resultado<ProcessoIniciado> iniciar_processo(const std::vector<std::string>& argv);

}  // namespace lexoria
