// The reply the front end builds the whole Drive panel from, every 2 s while
// the window shows. Nothing is cached between two replies.

#include "src/drive/estado.h"

namespace lexoria::drive {

EstadoDrive drive_estado(app::Aplicativo& app) {
  auto& estado = estado_drive(app);
  EstadoDrive r;
  const auto config = estado.config.copiar();
  r.ponto_de_montagem = config.mount_point;
  r.auto_montar = config.auto_mount;
  const auto motor = estado.motor.copiar();
  std::optional<drive_core::StatusSnapshot> foto;
  if (motor) foto = motor->status_snapshot();
  r.erro = estado.erro.copiar();
  r.pareado = app.carregar_token().has_value();
  r.montado = drive_esta_montado(app);
  r.montando = estado.montando.load();
  r.revogado = estado.revogado.load();
  r.online = motor ? motor->is_online() : true;
  if (foto) {
    r.fase = foto->phase;
    r.detalhe = foto->detail;
    r.feito = foto->done;
    r.total = foto->total;
    r.ultima_sync = foto->last_sync_text();
  }
  if (motor) {
    // The reply never fails: an unreadable usage or pin list shows empty.
    if (auto tamanho = motor->store().offline_size()) {
      r.uso_offline = drive_core::offline_usage_text(*tamanho);
    }
    if (auto pins = motor->store().list_pins()) r.fixadas = std::move(*pins);
  }
  return r;
}

}  // namespace lexoria::drive
