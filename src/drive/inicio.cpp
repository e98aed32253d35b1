// Start-up and re-pairing. Neither builds the engine: the first mount or
// command after them does, with the token stored at that moment.

#include "src/drive/estado.h"

namespace lexoria::drive {

void iniciar_drive(app::Aplicativo& app, bool pareado) {
  auto& estado = estado_drive(app);
  (void)estado.config.trocar(drive_core::load_config(estado.pastas()));
  const bool auto_montar = estado.config.copiar().auto_mount;
  if (pareado) {
    ajustar_autostart(app, auto_montar);
    if (auto_montar) iniciar_tarefa(app, laco_de_montagem(app));
  }
  iniciar_tarefa(app, verificar_servidor_webdav(app));
}

void reiniciar_drive(app::Aplicativo& app) {
  auto& estado = estado_drive(app);
  estado.revogado.store(false);
  // Other copies (the change-sync loop, a mounted server, running commands)
  // stay valid until their holders let go; the old loop ends at its next
  // look at the stop flag.
  estado.motor.com([](std::optional<drive_core::DriveEngine>& m) {
    if (m) m->stop();
    m.reset();
  });
  const bool auto_montar = estado.config.copiar().auto_mount;
  ajustar_autostart(app, auto_montar);
  if (auto_montar) iniciar_tarefa(app, remontar_drive(app));
}

}  // namespace lexoria::drive
