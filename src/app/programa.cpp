#include "src/app/programa.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "src/app/plataforma_usuario.h"

namespace lexoria::app {

void iniciar_aplicativo(ConfigAplicativo config) {
  // Read before anything can install an update over the program's file:
  // the restart must run the file at this path, not the image this process
  // was loaded from.
  const std::filesystem::path programa = caminho_do_programa();
  // Lives until the process ends: see below.
  auto* app = new AplicativoGtk(std::move(config));
  const int status = app->executar();
  if (app->reinicio_pedido()) {
    std::fflush(nullptr);
    const std::string caminho = programa.empty() ? std::string("/proc/self/exe") : programa.string();
    char* argv[] = {const_cast<char*>(caminho.c_str()), nullptr};
    execv(caminho.c_str(), argv);
    std::fprintf(stderr, "não consegui reiniciar o Lexoria Helper: %s\n", std::strerror(errno));
  }
  // The exit sequence is done. Tasks still on the runtime or the blocking
  // pool (a request to the service, an unmount that hangs) must not hold the
  // process, so it ends here without waiting for them.
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace lexoria::app
