#include <unistd.h>

#include "base/log.h"
#include "src/app/plataforma_usuario.h"
#include "src/app/programa.h"

int main() {
  // Started at login the agent's standard error goes wherever the session
  // puts it, so its events are kept in a file of its own that a user can
  // send to support; a terminal sees them too.
  auto arquivo = base::ArquivoLog::abrir({.pasta = lexoria::app::pasta_estado_usuario() / "lexoria-helper"});
  if (!arquivo || ::isatty(STDERR_FILENO)) base::iniciar_log_stderr(base::NivelLog::info);
  if (!arquivo) base::logger("lexoria::app")->error("sem arquivo de registro: {}", arquivo.error().mensagem());
  lexoria::app::iniciar_aplicativo(lexoria::app::config_do_programa());
}
