#include "base/log.h"
#include "src/app/programa.h"

int main() {
  // The agent's events go to its standard error, where the session (or the
  // demo, into its logs folder) keeps them.
  base::iniciar_log_stderr(base::NivelLog::info);
  lexoria::app::iniciar_aplicativo(lexoria::app::config_do_programa());
}
