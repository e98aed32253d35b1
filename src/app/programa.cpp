#include "src/app/programa.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace lexoria::app {

void iniciar_aplicativo(ConfigAplicativo config) {
  // Lives until the process ends: see below.
  auto* app = new AplicativoGtk(std::move(config));
  const int status = app->executar();
  if (app->reinicio_pedido()) {
    std::fflush(nullptr);
    char* argv[] = {const_cast<char*>("lexoria-helper"), nullptr};
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "não consegui reiniciar o Lexoria Helper: %s\n", std::strerror(errno));
  }
  // The exit sequence is done. Tasks still on the runtime or the blocking
  // pool (a request to the service, an unmount that hangs) must not hold the
  // process, so it ends here without waiting for them.
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace lexoria::app
